#pragma once

#include <Poco/Process.h>

#include <string>
#include <vector>

namespace Toravex::Testing {

struct Outcome
{
    int status;
    std::string out;
    std::string err;
};

// Runs `program` to its end in the current folder, its standard output and error collected.
// Both are read fully before the exit status: a test program prints little.
Outcome RunCaptured(const std::string& program, const std::vector<std::string>& arguments,
                    const Poco::Process::Env& env = {});

}  // namespace Toravex::Testing
