#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace Toravex::Helper {

struct RunResult
{
    bool succeeded = false;    // started and exited with status 0
    std::string lastErrorLine; // last non-empty line written to stderr
};

// Runs `argv` (argv[0] is the program's absolute path) without a shell, with only a minimal PATH
// and LANG=C in its environment, stdin and stdout on /dev/null, and stderr collected. Blocks
// until the program has exited, or, when `limit` is not zero, until the limit has passed: then
// the program and everything it started are killed, and the result says so. Inherits the
// caller's umask and working folder.
RunResult RunProgram(const std::vector<std::string>& argv, std::chrono::seconds limit = std::chrono::seconds(0));

} // namespace Toravex::Helper
