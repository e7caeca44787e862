/*
 * Copies every byte from 0x20 up, DEL excepted, as it is, and writes each other byte as a
 * four-character "\xNN" escape, so the result stays on one line.
 */
#include "Text.h"

#include <cstdio>

namespace Toravex::PackageInstaller {

std::string Printable(const std::string& text)
{
    std::string shown;
    shown.reserve(text.size());
    for (const char c : text)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f)
        {
            shown += c;
            continue;
        }
        char escaped[5];
        std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
        shown += escaped;
    }
    return shown;
}

}  // namespace Toravex::PackageInstaller
