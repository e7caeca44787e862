/*
 * Reports the running distribution's version as up to three integers taken from the VERSION_ID
 * line of os-release. It reads /etc/os-release when that opens and /usr/lib/os-release otherwise.
 * While a source set through SetOsVersionSource is non-empty, its value replaces the file read.
 */
#include "platform/OsVersion.h"

#include <cctype>
#include <fstream>

namespace Toravex::Platform {

namespace {

// A function-local static, constructed on first call, holds the replaceable source.
std::function<OsVersion()>& Source()
{
    static std::function<OsVersion()> source;
    return source;
}

// "12", "22.04" or "\"3.18.4\"": up to three dotted integers; parsing stops at the first
// part that is not a number and leaves it and the rest at 0.
OsVersion ParseVersionId(std::string text)
{
    // One pair of matching double or single quotes is stripped.
    if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front())
        text = text.substr(1, text.size() - 2);

    int parts[3] = {0, 0, 0};
    std::size_t pos = 0;
    for (int& part : parts)
    {
        std::size_t end = pos;
        // Each part takes at most nine digits, which keeps stoi within int range. A longer run is
        // cut there, and parsing then stops because the next character is not '.'.
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])) && end - pos < 9)
            ++end;
        if (end == pos)
            break;
        part = std::stoi(text.substr(pos, end - pos));
        if (end >= text.size() || text[end] != '.')
            break;
        pos = end + 1;
    }
    return {parts[0], parts[1], parts[2]};
}

}  // namespace

OsVersion ReadOsReleaseFile(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
    {
        static const std::string kKey = "VERSION_ID=";
        // The first VERSION_ID line decides. A missing file or a file without the line gives a
        // default OsVersion.
        if (line.compare(0, kKey.size(), kKey) == 0)
            return ParseVersionId(line.substr(kKey.size()));
    }
    return {};
}

OsVersion GetOsVersion()
{
    if (Source())
        return Source()();
    std::ifstream probe("/etc/os-release");
    return ReadOsReleaseFile(probe ? "/etc/os-release" : "/usr/lib/os-release");
}

void SetOsVersionSource(std::function<OsVersion()> source)
{
    Source() = std::move(source);
}

const char* ResourcesPlatformName()
{
    return "linux";
}

}  // namespace Toravex::Platform
