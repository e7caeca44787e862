/*
 * Keeps the client name, server name and entries that every transport sends, and builds
 * SyncSendWithReply from the two virtual steps a transport supplies. CreateMessage packs the
 * source, the text and the entries into one Message.
 */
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

void IMessageClient::SetEntries(std::map<std::string, std::string> entries)
{
    mEntries = std::move(entries);
}

IPCErrorCode IMessageClient::SyncSendWithReply(const std::string& message, std::string& reply)
{
    // An IPCErrorCode tests true only on error, so a failed send returns at once without waiting
    // for a reply.
    if (auto code = AsyncSendWithReply(message))
        return code;
    return ReceiveReply(reply);
}

Message CreateMessage(const std::string& source, const std::string& message,
                      const std::map<std::string, std::string>& entries)
{
    return Message{source, message, entries};
}

} // namespace Toravex::IPC
