/*
 * Launches the updater binary for tests, either to its end through RunCaptured or in the
 * background. In the background case a reader thread appends the program's standard output to a
 * mutex-guarded string. The exit status is cached in mStatus once seen, and Exited, Wait and the
 * destructor all share it. Wait joins the reader, so Output is complete once Wait returns.
 */
#include "RunningUpdater.h"

#include <Poco/PipeStream.h>

namespace Toravex::Testing {

Outcome RunUpdater(const std::vector<std::string>& arguments, const Poco::Process::Env& env)
{
    return RunCaptured(UPDATER_BINARY, arguments, env);
}

RunningUpdater::RunningUpdater(const std::vector<std::string>& arguments, const Poco::Process::Env& env)
    : mHandle(Poco::Process::launch(UPDATER_BINARY, arguments, ".", nullptr, &mOut, nullptr, env))
{
    // The loop ends when the pipe closes at process exit. A last line that ended at end of file
    // gets no newline added, so the text matches what the program wrote.
    mReader = std::thread([this] {
        Poco::PipeInputStream stream(mOut);
        for (std::string line; std::getline(stream, line);)
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mOutput += line + (stream.eof() ? "" : "\n");
        }
    });
}

RunningUpdater::~RunningUpdater()
{
    // The program is killed only if no status is cached and tryWait says it still runs. Wait then
    // reaps it and joins the reader, which must happen before the thread object is destroyed.
    if (!mStatus && mHandle.tryWait() == -1)
        Poco::Process::kill(mHandle);
    Wait();
}

std::string RunningUpdater::Output()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mOutput;
}

bool RunningUpdater::WaitForOutput(const std::string& text, std::chrono::seconds limit)
{
    const auto deadline = Clock::now() + limit;
    while (Output().find(text) == std::string::npos)
    {
        if (Clock::now() > deadline || Exited())
            return Output().find(text) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool RunningUpdater::Exited()
{
    if (!mStatus)
    {
        const int status = mHandle.tryWait();
        if (status != -1)
            mStatus = status;
    }
    return mStatus.has_value();
}

int RunningUpdater::Wait(std::chrono::seconds limit)
{
    const auto deadline = Clock::now() + limit;
    while (!mStatus)
    {
        const int status = mHandle.tryWait();  // -1 while it runs
        if (status != -1)
            mStatus = status;
        else if (Clock::now() > deadline)
        {
            // The kill is followed by wait so the process is reaped. -1 then stands for a timeout
            // rather than a real exit status.
            Poco::Process::kill(mHandle);
            mHandle.wait();
            mStatus = -1;
        }
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (mReader.joinable())
        mReader.join();
    return *mStatus;
}

std::optional<unsigned short> LoopbackResourcesPort()
{
    const std::string host = UPDATER_RESOURCES_HOST;
    const std::string prefix = "127.0.0.1:";
    if (host.compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    return static_cast<unsigned short>(std::stoi(host.substr(prefix.size())));
}

int WindowTool(const std::vector<std::string>& arguments)
{
    return Poco::Process::launch(X11_WINDOW_TOOL, arguments).wait();
}

}  // namespace Toravex::Testing
