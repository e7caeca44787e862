#pragma once

#include <map>
#include <string>

namespace Toravex::IPC {

// A request to a server: who sends it, the message bytes (no terminating zero) and further named
// entries (bytes each), such as a release statement and its signature. Each transport marshals
// it in its own way.
struct Message
{
    std::string source;
    std::string message;
    std::map<std::string, std::string> entries;
};

Message CreateMessage(const std::string& source, const std::string& message,
                      const std::map<std::string, std::string>& entries = {});

} // namespace Toravex::IPC
