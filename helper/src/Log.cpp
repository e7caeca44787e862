/*
 * Escapes each line, then writes it to standard error and to one system log. The log is chosen
 * once per process: the journal if its socket is writable at the first call, otherwise syslog.
 * Both choices are held in function-local statics.
 */
#include "Log.h"

#include <systemd/sd-journal.h>

#include <syslog.h>
#include <unistd.h>

#include <cstdio>

namespace Toravex::Helper {

std::string Escape(std::string_view text)
{
    static const char kHex[] = "0123456789abcdef";
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text)
    {
        const auto byte = static_cast<unsigned char>(c);
        // The backslash is doubled so that an escape stays distinguishable from the text itself: a
        // real newline becomes \n, while a backslash followed by n in the input becomes \\n.
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '\n')
            escaped += "\\n";
        else if (c == '\t')
            escaped += "\\t";
        else if (byte < 0x20 || byte == 0x7f)
            escaped += std::string("\\x") + kHex[byte >> 4] + kHex[byte & 0xf];
        else
            escaped += c;
    }
    return escaped;
}

void Log(const std::string& line)
{
    const std::string escaped = Escape(line);
    std::fprintf(stderr, "UpdaterHelper: %s\n", escaped.c_str());
    // Tested only at the first call, so a journal that appears later is never used by this
    // process.
    static const bool journal = access("/run/systemd/journal/socket", W_OK) == 0;
    if (journal)
    {
        sd_journal_send("MESSAGE=%s", escaped.c_str(), "PRIORITY=%i", LOG_NOTICE, "SYSLOG_IDENTIFIER=UpdaterHelper",
                        nullptr);
        return;
    }
    // The comma expression lets openlog run exactly once, inside the thread-safe initialisation of
    // a local static.
    static const bool opened = (openlog("UpdaterHelper", LOG_PID, LOG_DAEMON), true);
    (void)opened;
    syslog(LOG_NOTICE, "%s", escaped.c_str());
}

} // namespace Toravex::Helper
