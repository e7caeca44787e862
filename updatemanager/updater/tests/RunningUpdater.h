#pragma once

// Runs the real updater binary and the X11 window tool for the whole-program suites. The suites
// that compile this pass UPDATER_BINARY and X11_WINDOW_TOOL as compile definitions.
#include "testsupport/Captured.h"

#include <Poco/Pipe.h>
#include <Poco/Process.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Toravex::Testing {

using Clock = std::chrono::steady_clock;

// Runs the updater to its end and collects both output streams.
Outcome RunUpdater(const std::vector<std::string>& arguments, const Poco::Process::Env& env);

// The updater running in the background, its standard output collected as it comes.
class RunningUpdater
{
public:
    RunningUpdater(const std::vector<std::string>& arguments, const Poco::Process::Env& env);
    // Kills a program that still runs.
    ~RunningUpdater();
    RunningUpdater(const RunningUpdater&) = delete;
    RunningUpdater& operator=(const RunningUpdater&) = delete;

    std::string Output();
    // Whether `text` appeared in the output within `limit` (false as soon as the program ended
    // without it).
    bool WaitForOutput(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(30));
    bool Exited();
    // The exit status; the output is complete afterwards. A program still running after `limit`
    // is killed and reported as -1.
    int Wait(std::chrono::seconds limit = std::chrono::seconds(30));

private:
    Poco::Pipe mOut;
    Poco::ProcessHandle mHandle;
    std::thread mReader;
    std::mutex mMutex;
    std::string mOutput;
    std::optional<int> mStatus;
};

// The port of the configured resources host (UPDATER_RESOURCES_HOST) when that host is on
// loopback, where the tests can serve it; empty otherwise.
std::optional<unsigned short> LoopbackResourcesPort();

// Runs tools/x11-window-tool with these arguments; its exit status.
int WindowTool(const std::vector<std::string>& arguments);

const std::string kWindowTitle = "Auto Update";

}  // namespace Toravex::Testing
