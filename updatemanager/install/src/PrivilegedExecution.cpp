#include "install/Installer.h"

#include "basictools/logger/CLog.h"
#include "install/Check.h"
#include "interprocess/IPCClient.h"

#include <chrono>
#include <thread>

namespace Toravex::UpdateManager {

namespace {

// Errors that the same request meets again on a retry: the bus policy refused the call, or no
// service of that name can ever be started.
bool IsPermanent(const IPC::IPCErrorCode& code)
{
    const std::string message = code.GetErrorMessage();
    for (const char* name : {"org.freedesktop.DBus.Error.AccessDenied", "org.freedesktop.DBus.Error.ServiceUnknown"})
    {
        if (message.find(name) != std::string::npos)
            return true;
    }
    return false;
}

}  // namespace

// The helper service asks polkit to authorize the caller (the administrator prompt) before it
// runs anything, and checks the release's signature itself, so all that is left here is to reach
// the system bus and send the command with the release's statement.
bool Installer::ExecuteWithPriviledges(const std::string& command)
{
    const ReleaseStatement statement = ConfirmedRelease();
    const std::string why = statement.Why();
    std::map<std::string, std::string> entries;
    if (why.empty())
        entries = {{"statement", statement.Text()}, {"signature", releaseSignature}};
    else if (!Check::ReleaseKey().empty())
    {
        Log().buildLog("install", eLogError, "No signed release statement for ", file.string(), ": ", why);
        return false;
    }

    if (!IPC::IsMessageBusReachable(true))
    {
        Log().buildLog("install", eLogError, "The system bus cannot be reached");
        return false;
    }

    IPC::IPCClient client("updater", "UpdaterHelper", 0, true);
    client.SetEntries(entries);
    std::string reply;
    IPC::IPCErrorCode code(IPC::IPCUnknownError, "");
    for (int attempt = 1; attempt <= 5 && code; ++attempt)
    {
        code = client.SyncSendWithReply("run " + command, reply);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (code)
        {
            Log().buildLog("install", eLogWarning, "Attempt ", attempt, " to reach the helper failed: ",
                           code.GetErrorMessage());
            if (IsPermanent(code))
                break;
        }
    }
    if (!code && reply != "ok")
        Log().buildLog("install", eLogError, "The helper did not install ", file.string(), ": ", reply);
    return !code && reply == "ok";
}

}  // namespace Toravex::UpdateManager
