#include "CannedHttpServer.h"

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>

// Only loopback: a fuzzed Location may name any host.
extern "C" int connect(int fd, const struct sockaddr* address, socklen_t length)
{
    using Connect = int (*)(int, const struct sockaddr*, socklen_t);
    // `RTLD_NEXT` finds the next definition after this one, normally the C library's; it is looked
    // up once, on the first call.
    static const auto real = reinterpret_cast<Connect>(dlsym(RTLD_NEXT, "connect"));
    const bool loopback =
        address != nullptr && address->sa_family == AF_INET &&
        ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr) == INADDR_LOOPBACK;
    if (!loopback)
    {
        // Fails as a closed port would, so the client takes its usual connection-error path.
        errno = ECONNREFUSED;
        return -1;
    }
    return real(fd, address, length);
}

// Numeric addresses only, so that no name is sent to a resolver.
extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** result)
{
    using GetAddrInfo = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    static const auto real = reinterpret_cast<GetAddrInfo>(dlsym(RTLD_NEXT, "getaddrinfo"));
    // A null `hints` becomes a zeroed set whose only flag is `AI_NUMERICHOST`; otherwise the
    // caller's hints are kept and the flag is added.
    struct addrinfo numeric = {};
    if (hints != nullptr)
        numeric = *hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    return real(node, service, &numeric, result);
}

namespace Toravex::Fuzzing {

// Port 0 lets the system choose; `Url` reads the chosen port back from the listener.
CannedHttpServer::CannedHttpServer() : mListener(Poco::Net::SocketAddress("127.0.0.1", 0))
{
    // A client that gives up early must not end the program with SIGPIPE while it is answered.
    std::signal(SIGPIPE, SIG_IGN);
    mThread = std::thread([this] { Serve(); });
}

CannedHttpServer::~CannedHttpServer()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStopping = true;
    }
    // Wakes the accept.
    Poco::Net::StreamSocket(mListener.address()).close();
    mThread.join();
}

void CannedHttpServer::Answer(std::string bytes)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mAnswer = std::move(bytes);
}

std::string CannedHttpServer::Url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(mListener.address().port()) + path;
}

void CannedHttpServer::Serve()
{
    for (;;)
    {
        // Blocks here between connections; the destructor's wake-up connection also arrives here.
        Poco::Net::StreamSocket connection = mListener.acceptConnection();
        std::string answer;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // Checked after accept, so the destructor's own connection is closed unanswered and
            // ends the loop.
            if (mStopping)
                return;
            // Copied under the lock and sent outside it, so `Answer` never waits on a slow client.
            answer = mAnswer;
        }
        try
        {
            // Bounds how long a silent client can hold the only serving thread.
            connection.setReceiveTimeout(Poco::Timespan(1, 0));
            std::string head;
            char buffer[1024];
            // Reads until the blank line that ends the head or 64 KiB, whichever comes first; the
            // request is never parsed.
            while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536)
            {
                const int received = connection.receiveBytes(buffer, sizeof buffer);
                if (received <= 0)
                    break;
                head.append(buffer, static_cast<std::size_t>(received));
            }
            // With an empty answer the connection is closed without a byte sent.
            if (!answer.empty())
                connection.sendBytes(answer.data(), static_cast<int>(answer.size()));
            // Ends the stream, so a client reading to the end of the answer stops waiting.
            connection.shutdownSend();
        }
        catch (const Poco::Exception&)
        {
            // The client went away: nothing to answer.
        }
        connection.close();
    }
}

}  // namespace Toravex::Fuzzing
