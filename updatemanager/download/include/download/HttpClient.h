#pragma once

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>

#include <atomic>
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>

namespace Toravex::UpdateManager {

// Fetches one URL at a time with a GET, optionally from a byte offset, and hands the body over
// in chunks of at most 8192 bytes. Plain http, or https with the server certificate verified.
//
// Driven by one thread at a time. `progress`, `position`, `contentLength` and `start` are
// atomic, so other threads may read progress, position and total length during a transfer.
// Calling order: [StartingAt] Setup; if HasSetupSucceeded, HasBytesToRead/Read until
// HasBytesToRead is false; then GetResult.
class HttpClient
{
public:
    enum Result
    {
        None = 0,              // set by Setup; kept when the status was not accepted
        Finished = 1,          // the body was read to its end
        Failed = 3,            // cannot go on: bad 416 total, or the body failed at its end
        Interrupted = 4,       // the body failed before its end; resumable
        ConnectionFailed = 5   // no connection, or no usable response
    };

    HttpClient();
    // Verifies https servers against `tlsContext` instead of the system's CA store.
    explicit HttpClient(Poco::Net::Context::Ptr tlsContext);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    HttpClient& StartingAt(std::int64_t offset);
    // Sends the request and reads the response head. Throws only for a URL that does not parse.
    HttpClient& Setup(const std::string& url);
    bool HasSetupSucceeded() const { return succeeded; }
    bool HasBytesToRead();
    // Reads up to 8192 body bytes into `out`; returns how many (0 when nothing came).
    std::int64_t Read(std::ostream& out);

    double GetProgress() const { return progress.load(); }
    std::int64_t GetTotalLenght() const { return start.load() + contentLength.load(); }
    std::int64_t GetPosition() const { return position.load(); }
    int GetResult() const { return result; }
    // HTTP status of the last response head; 0 when none was received. A ranged request
    // answered with 200 means the server sent the whole resource.
    int GetResponseStatus() const { return responseStatus; }

    // The system's CA store, with server certificates and host names verified.
    static Poco::Net::Context::Ptr DefaultTlsContext();

    // The URL for log lines: a password in its user information becomes "***".
    static std::string WithoutPassword(const std::string& url);

private:
    // A fresh session of the kind the scheme needs, with the time-out and keep-alive.
    void MakeSession(bool secure);
    void PrepareSession(bool secure, const std::string& host, unsigned short port);
    void ResetSession();
    double ProgressOf(std::int64_t at) const;

    std::unique_ptr<Poco::Net::HTTPClientSession> session;
    std::istream* responseStream = nullptr;  // owned by the session; null when no body is read
    char buffer[8192];
    std::int64_t bytesRead = 0;
    std::atomic<double> progress{0.0};
    std::atomic<std::int64_t> position{0};       // the caller's output position after the last Read
    int result = None;
    bool succeeded = false;
    std::atomic<std::int64_t> contentLength{0};  // -1 when the response has no Content-Length
    std::atomic<std::int64_t> start{0};          // offset the next request asks from

    Poco::Net::Context::Ptr tlsContext;
    bool sessionSecure = false;
    bool sessionReusable = true;  // the last answer was read to its end
    int responseStatus = 0;
};

}  // namespace Toravex::UpdateManager
