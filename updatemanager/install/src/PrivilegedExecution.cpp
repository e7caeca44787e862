#include "install/Installer.h"

#include "interprocess/IPCClient.h"

#include <chrono>
#include <thread>

namespace Toravex::UpdateManager {

// The helper service asks polkit to authorize the caller (the administrator prompt) before it
// runs anything, so all that is left here is to reach the system bus and send the command.
bool Installer::ExecuteWithPriviledges(const std::string& command)
{
    if (!IPC::IsMessageBusReachable(true))
        return false;

    IPC::IPCClient client("updater", "UpdaterHelper", 0, true);
    std::string reply;
    IPC::IPCErrorCode code(IPC::IPCUnknownError, "");
    for (int attempt = 0; attempt < 5 && code; ++attempt)
    {
        code = client.SyncSendWithReply("run " + command, reply);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return !code && reply == "ok";
}

} // namespace Toravex::UpdateManager
