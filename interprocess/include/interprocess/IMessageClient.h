#pragma once

#include "interprocess/IPCErrorCode.h"

#include <map>
#include <string>

namespace Toravex::IPC {

// A client that signs its messages with its name and sends them to one named server. The
// operations of one client must be called from one thread at a time.
class IMessageClient
{
public:
    IMessageClient(std::string clientName, std::string serverName);
    virtual ~IMessageClient() = default;

    virtual void SetClientName(const std::string& name);
    // Named entries sent with every later message, beside the source and the message.
    void SetEntries(std::map<std::string, std::string> entries);
    // Sends without waiting for a reply; IPCOperationInProgress while a reply is awaited.
    virtual IPCErrorCode Send(const std::string& message) = 0;
    // Sends and leaves the reply pending; IPCOperationInProgress while another is awaited.
    virtual IPCErrorCode AsyncSendWithReply(const std::string& message) = 0;
    // Waits for the pending reply and stores its text in `reply`; IPCNoMessageSent when none
    // is awaited.
    virtual IPCErrorCode ReceiveReply(std::string& reply) = 0;

    // AsyncSendWithReply, then ReceiveReply.
    IPCErrorCode SyncSendWithReply(const std::string& message, std::string& reply);

protected:
    std::string mClientName; // signs every message (its "source")
    std::string mServerName;
    std::map<std::string, std::string> mEntries;
};

} // namespace Toravex::IPC
