// The D-Bus transport of IPCClient. A request goes to the service "com.Toravex." + server name,
// object /com/Toravex/<server name>, as the call Send(s source, ay message) -> (ay message), or
// Send(s source, ay message, a{say} entries) when the request has further entries.
#include "interprocess/IPCClient.h"
#include "interprocess/IPCCommon.h"

#include <sdbus-c++/sdbus-c++.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <future>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace Toravex::IPC {
namespace {

const std::string kMacDomainName = "com.Toravex."; // prefix of every service name
const std::string kObjectPathPrefix = "/com/Toravex/";
const char* const kMethodSend = "Send";
// sd-bus treats this as "no time limit"; ReceiveReply enforces the client's own limit.
constexpr std::uint64_t kNoDBusTimeout = UINT64_MAX;

// Errors meaning that the server cannot be reached or the connection broke while a reply was
// awaited. With no D-Bus time limit, NoReply only reports a lost connection or server.
bool IsConnectionError(const std::string& name)
{
    static const std::string kSpawnPrefix = "org.freedesktop.DBus.Error.Spawn.";
    static const char* const kNames[] = {
        "org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner",
        "org.freedesktop.DBus.Error.NoReply",        "org.freedesktop.DBus.Error.Disconnected",
        "org.freedesktop.DBus.Error.NoServer",       "org.freedesktop.DBus.Error.TimedOut",
    };
    return name.compare(0, kSpawnPrefix.size(), kSpawnPrefix) == 0 ||
           std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

std::unique_ptr<sdbus::IConnection> OpenBus(bool privileged)
{
    return privileged ? sdbus::createSystemBusConnection() : sdbus::createSessionBusConnection();
}

} // namespace

// Owned by IPCClient. The client's thread calls everything but HandleReply, Deliver and
// RunLoop, which run on the event-loop thread; mBusMutex serialises every use of the connection
// between the two (sd-bus itself takes no lock).
class IPCClient::Implementation
{
public:
    Implementation(unsigned int timeoutMs, bool privileged) : mTimeoutMs(timeoutMs), mPrivileged(privileged) {}
    ~Implementation() { CloseConnection(); }

    bool HasPendingReply() const { return mPendingReply.valid(); }

    void Connect(const std::string& serverName)
    {
        CloseConnection();
        try
        {
            mConnection = OpenBus(mPrivileged);
            mProxy = sdbus::createProxy(*mConnection, kMacDomainName + serverName, kObjectPathPrefix + serverName);
            mInterface = kMacDomainName + serverName;
            mWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (mWakeFd < 0)
                throw std::system_error(errno, std::generic_category());
        }
        catch (const std::exception&)
        {
            // Left unconnected: the next request reports IPCConnectionFailed.
            CloseConnection();
            return;
        }
        mConnected = true;
        mStopLoop = false;
        mLoop = std::thread([this] { RunLoop(); });
    }

    // Stops the event loop and drops the connection. A reply still awaited is delivered as
    // IPCConnectionFailed, as the server's loss would deliver it.
    void CloseConnection()
    {
        if (mLoop.joinable())
        {
            mStopLoop = true;
            Wake();
            mLoop.join();
        }
        mProxy.reset(); // drops the pending call without running its handler
        mConnection.reset();
        if (mWakeFd >= 0)
            close(mWakeFd);
        mWakeFd = -1;
        mConnected = false;
        Deliver(IPCErrorCode(IPCConnectionFailed, ""));
    }

    // Starts a call of Send; its reply reaches HandleReply. False when there is no connection.
    bool Call(const Message& request, bool expectReply)
    {
        if (!mProxy)
            return false;
        try
        {
            std::lock_guard lock(mBusMutex);
            auto call = mProxy->createMethodCall(mInterface, kMethodSend);
            call << request.source << std::vector<std::uint8_t>(request.message.begin(), request.message.end());
            if (!request.entries.empty())
            {
                std::map<std::string, std::vector<std::uint8_t>> entries;
                for (const auto& [name, value] : request.entries)
                    entries.emplace(name, std::vector<std::uint8_t>(value.begin(), value.end()));
                call << entries;
            }
            if (expectReply)
            {
                mProxy->callMethod(
                    call, [this](sdbus::MethodReply& reply, const sdbus::Error* error) { HandleReply(reply, error); },
                    kNoDBusTimeout);
            }
            else
            {
                call.dontExpectReply();
                mProxy->callMethod(call);
            }
        }
        catch (const sdbus::Error&)
        {
            return false;
        }
        Wake();
        return true;
    }

    // A fresh promise whose future is the pending reply.
    void ExpectReply()
    {
        mReplyPromise = std::promise<IPCErrorCode>();
        mPendingReply = mReplyPromise.get_future();
        mReply.clear();
        mDelivered = false;
    }

    // Fulfils the promise once per request; later deliveries are dropped. Any thread.
    void Deliver(const IPCErrorCode& code, const std::string* reply = nullptr)
    {
        if (mDelivered.exchange(true))
            return;
        if (reply)
            mReply = *reply;
        mReplyPromise.set_value(code);
    }

    // Event-loop thread. A reply that is exactly one byte array is the reply text; any other
    // signature is a successful exchange with an empty text.
    void HandleReply(sdbus::MethodReply& reply, const sdbus::Error* error)
    {
        if (error)
        {
            // The error's name and text travel as the detail, for the caller's log.
            Deliver(IPCErrorCode(IsConnectionError(error->getName()) ? IPCConnectionFailed : IPCUnknownError,
                                 error->getName() + ": " + error->getMessage()));
            return;
        }
        std::string text;
        try
        {
            std::string type;
            std::string contents;
            reply.peekType(type, contents);
            if (type == "a" && contents == "y")
            {
                std::vector<std::uint8_t> bytes;
                reply >> bytes;
                reply.peekType(type, contents);
                if (type.empty() || type[0] == '\0')
                    text.assign(bytes.begin(), bytes.end());
            }
        }
        catch (const sdbus::Error&)
        {
            text.clear();
        }
        Deliver(IPCErrorCode::ok, &text);
    }

    void Wake()
    {
        if (mWakeFd >= 0)
        {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto written = write(mWakeFd, &one, sizeof one);
        }
    }

    // Event-loop thread: dispatches the connection until CloseConnection stops it or the bus
    // goes away.
    void RunLoop()
    {
        while (!mStopLoop)
        {
            sdbus::IConnection::PollData data{};
            try
            {
                std::lock_guard lock(mBusMutex);
                while (mConnection->processPendingRequest())
                {}
                data = mConnection->getEventLoopPollData();
            }
            catch (const sdbus::Error&)
            {
                // The bus closed the connection (sd-bus has already failed the awaited call).
                mConnected = false;
                Deliver(IPCErrorCode(IPCConnectionFailed, ""));
                return;
            }
            pollfd fds[] = {{data.fd, data.events, 0}, {mWakeFd, POLLIN, 0}};
            poll(fds, 2, PollTimeoutMs(data.timeout_usec));
            if (fds[1].revents & POLLIN)
            {
                std::uint64_t count;
                [[maybe_unused]] auto got = read(mWakeFd, &count, sizeof count);
            }
        }
    }

    // Milliseconds until the absolute CLOCK_MONOTONIC time `usec`; -1 waits without limit.
    static int PollTimeoutMs(std::uint64_t usec)
    {
        if (usec == UINT64_MAX)
            return -1;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const std::uint64_t nowUsec = std::uint64_t(now.tv_sec) * 1000000u + std::uint64_t(now.tv_nsec) / 1000u;
        if (usec <= nowUsec)
            return 0;
        return int(std::min<std::uint64_t>((usec - nowUsec + 999) / 1000, 60000));
    }

    std::unique_ptr<sdbus::IConnection> mConnection; // null until connected
    std::atomic<bool> mConnected{false};             // set on connecting, cleared when the bus goes away
    std::future<IPCErrorCode> mPendingReply;         // valid from a send until ReceiveReply takes it
    std::promise<IPCErrorCode> mReplyPromise;
    std::string mReply;             // written before the promise is fulfilled, read after
    const std::uint32_t mTimeoutMs; // 0: no limit
    const bool mPrivileged;         // system bus, else session bus

private:
    std::unique_ptr<sdbus::IProxy> mProxy;
    std::string mInterface;
    std::mutex mBusMutex;
    std::thread mLoop;
    std::atomic<bool> mStopLoop{false};
    std::atomic<bool> mDelivered{true}; // the current promise has its code
    int mWakeFd = -1;                   // eventfd that interrupts the loop's poll
};

IPCClient::IPCClient(std::string clientName, std::string serverName, unsigned int timeoutMs, bool privileged)
    : IMessageClient(std::move(clientName), std::move(serverName)),
      mImpl(std::make_unique<Implementation>(timeoutMs, privileged))
{
    (void)ReconnectIfNeeded();
}

IPCClient::~IPCClient()
{
    if (mImpl->mConnected)
        mImpl->CloseConnection();
    if (mImpl->HasPendingReply())
        (void)mImpl->mPendingReply.get();
    for (int i = 0; i < 10 && mImpl->mConnected; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

IPCErrorCode IPCClient::ReconnectIfNeeded()
{
    if (mImpl->mConnected)
        return IPCErrorCode::ok;
    if (mImpl->HasPendingReply())
        (void)mImpl->mPendingReply.get();
    mImpl->mReplyPromise = std::promise<IPCErrorCode>();
    mImpl->mPendingReply = std::future<IPCErrorCode>();
    mImpl->Connect(mServerName);
    return IPCErrorCode::ok;
}

IPCErrorCode IPCClient::Send(const std::string& message)
{
    if (mImpl->HasPendingReply())
        return IPCErrorCode(IPCOperationInProgress, "");
    (void)ReconnectIfNeeded();
    mImpl->Call(CreateMessage(mClientName, message, mEntries), false);
    return IPCErrorCode::ok;
}

IPCErrorCode IPCClient::AsyncSendWithReply(const std::string& message)
{
    if (mImpl->HasPendingReply())
        return IPCErrorCode(IPCOperationInProgress, "");
    (void)ReconnectIfNeeded();
    mImpl->ExpectReply();
    if (!mImpl->Call(CreateMessage(mClientName, message, mEntries), true))
        mImpl->Deliver(IPCErrorCode(IPCConnectionFailed, ""));
    return IPCErrorCode::ok;
}

IPCErrorCode IPCClient::ReceiveReply(std::string& reply)
{
    if (!mImpl->HasPendingReply())
        return IPCErrorCode(IPCNoMessageSent, "");
    if (mImpl->mTimeoutMs != 0 &&
        mImpl->mPendingReply.wait_for(std::chrono::milliseconds(mImpl->mTimeoutMs)) != std::future_status::ready)
    {
        mImpl->CloseConnection();
        return mImpl->mPendingReply.get();
    }
    auto code = mImpl->mPendingReply.get();
    reply = mImpl->mReply;
    return code;
}

bool IsMessageBusReachable(bool privileged)
{
    try
    {
        return OpenBus(privileged) != nullptr;
    }
    catch (const sdbus::Error&)
    {
        return false;
    }
}

} // namespace Toravex::IPC
