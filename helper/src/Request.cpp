/*
 * Matches a request line against the single allowed installer command by exact prefix. The rest of
 * the line becomes the package path; otherwise the result carries a refusal reason. Only the text
 * is examined.
 */
#include "Request.h"

#include <climits>

namespace Toravex::Helper {

Request ParseRequest(std::string_view text, const std::string& installer)
{
    Request request;
    const std::string prefix = "run " + installer + " -verboseR -target / -pkg ";
    // A line not starting with "run " is reported as malformed, not as a disallowed command.
    if (text.compare(0, 4, "run ") != 0)
    {
        request.reason = "malformed request";
        return request;
    }
    // The <= also refuses an empty path, so the package is never empty below and front() always
    // has a character.
    if (text.size() <= prefix.size() || text.compare(0, prefix.size(), prefix) != 0)
    {
        request.reason = "command not allowed";
        return request;
    }
    const std::string_view package = text.substr(prefix.size());
    if (package.find('\0') != std::string_view::npos)
    {
        request.reason = "malformed request";
        return request;
    }
    if (package.front() != '/')
    {
        request.reason = "package path is not absolute";
        return request;
    }
    // PATH_MAX counts the terminating null, hence >=.
    if (package.size() >= PATH_MAX)
    {
        request.reason = "package path is too long";
        return request;
    }
    request.accepted = true;
    request.package = std::string(package);
    return request;
}

} // namespace Toravex::Helper
