#pragma once

#include "interprocess/IMessageClient.h"

#include <memory>
#include <string>

namespace Toravex::IPC {

// The message client of this platform: reaches the service "com.Toravex." + serverName, on the
// system bus when `privileged`, else on the session bus. `timeoutMs` limits ReceiveReply's
// wait; 0 waits without limit. Replies are handled on the connection's own event-loop thread.
class IPCClient : public IMessageClient
{
public:
    IPCClient(std::string clientName, std::string serverName, unsigned int timeoutMs, bool privileged);
    ~IPCClient() override;
    IPCClient(const IPCClient&) = delete;
    IPCClient& operator=(const IPCClient&) = delete;

    IPCErrorCode Send(const std::string& message) override;
    IPCErrorCode AsyncSendWithReply(const std::string& message) override;
    IPCErrorCode ReceiveReply(std::string& reply) override;
    // Connects unless connected; first waits for and drops a reply still pending. Never fails:
    // an unreachable service shows as IPCConnectionFailed in the reply.
    virtual IPCErrorCode ReconnectIfNeeded();

private:
    class Implementation; // the transport's state, defined with the transport
    std::unique_ptr<Implementation> mImpl;
};

// Whether the message bus that a privileged (system) or unprivileged (session) client uses
// accepts a connection now.
bool IsMessageBusReachable(bool privileged);

} // namespace Toravex::IPC
