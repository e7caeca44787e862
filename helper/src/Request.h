#pragma once

#include <string>
#include <string_view>

namespace Toravex::Helper {

// The one request the helper accepts:
//   "run " + installer + " -verboseR -target / -pkg " + PATH
// where everything after "-pkg " is PATH (blanks included) and PATH is absolute.
struct Request
{
    bool accepted = false;
    std::string package; // PATH when accepted
    std::string reason;  // why not, when refused
};

// Pure text check against the configured installer path; touches no file.
Request ParseRequest(std::string_view text, const std::string& installer);

} // namespace Toravex::Helper
