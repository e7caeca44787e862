#include "interprocess/IMessageClient.h"
#include "interprocess/IPCCommon.h"

#include <utility>

namespace Toravex::IPC {

IMessageClient::IMessageClient(std::string clientName, std::string serverName)
    : mClientName(std::move(clientName)), mServerName(std::move(serverName))
{}

void IMessageClient::SetClientName(const std::string& name)
{
    mClientName = name;
}

IPCErrorCode IMessageClient::SyncSendWithReply(const std::string& message, std::string& reply)
{
    if (auto code = AsyncSendWithReply(message))
        return code;
    return ReceiveReply(reply);
}

Message CreateMessage(const std::string& source, const std::string& message)
{
    return Message{source, message};
}

} // namespace Toravex::IPC
