#pragma once

#include <Poco/Net/ServerSocket.h>

#include <mutex>
#include <string>
#include <thread>

namespace Toravex::Fuzzing {

// A loopback server for the HTTP fuzzers: every connection gets the request head read, then the
// same canned bytes (status line, headers and body as they are) and the connection closed, so
// the client never waits for more. Redirects back to it are served the same answer.
//
// Programs linked with it cannot connect anywhere but to loopback, nor look up host names: a
// Location pointing elsewhere is refused at once, and a fuzzer never sends anything off the
// machine.
class CannedHttpServer
{
public:
    CannedHttpServer();
    ~CannedHttpServer();
    CannedHttpServer(const CannedHttpServer&) = delete;
    CannedHttpServer& operator=(const CannedHttpServer&) = delete;

    // The answer for the connections that come from now on.
    void Answer(std::string bytes);
    // "http://127.0.0.1:PORT" + path.
    std::string Url(const std::string& path) const;

private:
    void Serve();

    Poco::Net::ServerSocket mListener;
    std::mutex mMutex;
    std::string mAnswer;
    bool mStopping = false;
    std::thread mThread;
};

}  // namespace Toravex::Fuzzing
