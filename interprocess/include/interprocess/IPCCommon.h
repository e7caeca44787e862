#pragma once

#include <string>

namespace Toravex::IPC {

// A request to a server: who sends it and the message bytes (no terminating zero). Each
// transport marshals it in its own way.
struct Message
{
    std::string source;
    std::string message;
};

Message CreateMessage(const std::string& source, const std::string& message);

} // namespace Toravex::IPC
