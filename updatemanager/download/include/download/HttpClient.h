#pragma once

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/URI.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace Toravex::UpdateManager {

// Fetches one URL at a time with a GET, optionally from a byte offset, and hands the body over
// in chunks of at most 8192 bytes, as they arrive. Plain http, or https with the server
// certificate and its host name verified.
//
// A body is read only when the answer announces its length. A connection is kept for the next
// request only when its body ended exactly at that length and nothing more came on it; a kept
// connection that yields no answer is replaced by a fresh one, once. A body that arrives slower
// than the low-speed limit is cut off as Interrupted, and every wait for the server is bounded
// by the 10-second time-out.
//
// Follows up to 5 redirects (301, 302, 303, 307, 308), never from https to http; the Range
// header goes with every hop, credentials from the URL only to the URL's own host.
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
        Finished = 1,          // the body was read to its announced end
        Failed = 3,            // cannot go on: bad Content-Range, or the body failed at its end
        Interrupted = 4,       // the body ended, failed or crawled before its end; resumable
        ConnectionFailed = 5   // no connection, or no usable response
    };

    HttpClient();
    // Verifies https servers against `tlsContext` instead of the system's CA store.
    explicit HttpClient(Poco::Net::Context::Ptr tlsContext);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    HttpClient& StartingAt(std::int64_t offset);
    // Asks for these byte ranges ("0-99,200-299", without the unit) in place of the offset's
    // open range, until set back to empty. The answer may be multipart (see GetContentType).
    HttpClient& WithRanges(std::string ranges);
    // Sends the request and reads the response head. Throws only for a URL that does not parse.
    // An accepted answer moves the offset to where its body begins: 0 for a 200, the first byte
    // of a 206's Content-Range (see GetStart).
    HttpClient& Setup(const std::string& url);
    bool HasSetupSucceeded() const { return succeeded; }
    bool HasBytesToRead();
    // Waits for body bytes (at most the time-out) and writes those that have arrived, up to
    // 8192, to `out`; returns how many (0 when nothing came).
    std::int64_t Read(std::ostream& out);

    // A body slower than `bytesPerSecond` on average over `window` is cut off as Interrupted.
    // Defaults: 1024 bytes a second over 30 seconds. Takes effect from the next Setup.
    void SetLowSpeedLimit(std::int64_t bytesPerSecond, std::chrono::milliseconds window);

    double GetProgress() const { return progress.load(); }
    std::int64_t GetTotalLenght() const { return start.load() + contentLength.load(); }
    // Where the current answer's body begins in the resource; the offset asked for until an
    // answer says otherwise.
    std::int64_t GetStart() const { return start.load(); }
    std::int64_t GetPosition() const { return position.load(); }
    int GetResult() const { return result; }
    // HTTP status of the last response head; 0 when none was received.
    int GetResponseStatus() const { return responseStatus; }
    // Content-Type of the last accepted answer; empty when it had none.
    const std::string& GetContentType() const { return contentType; }

    // The system's CA store, with server certificates and host names verified.
    static Poco::Net::Context::Ptr DefaultTlsContext();

    // The URL for log lines: a password in its user information becomes "***".
    static std::string WithoutPassword(const std::string& url);

private:
    // A fresh session of the kind the scheme needs, with the time-out and keep-alive.
    void MakeSession(bool secure);
    // Points the session at the peer; whether it keeps an open connection from the last request.
    bool PrepareSession(bool secure, const std::string& host, unsigned short port);
    std::istream& Exchange(Poco::Net::HTTPRequest& request, Poco::Net::HTTPResponse& response, bool reused);
    // One GET of `uri` and its response head, without following redirects; Basic credentials when
    // `user` is not empty. False (result ConnectionFailed, session reset) when no usable response
    // came; the connection's exceptions pass on.
    bool Request(const Poco::URI& uri, const std::string& user, const std::string& password,
                 Poco::Net::HTTPResponse& response);
    // Moves `start` to where a 206 body begins; false for an unreadable Content-Range.
    bool TakeRangeStart(const Poco::Net::HTTPResponse& response);
    void ResetSession();
    double ProgressOf(std::int64_t at) const;

    std::unique_ptr<Poco::Net::HTTPClientSession> session;
    std::istream* responseStream = nullptr;  // owned by the session; null when no body is read
    char buffer[8192];
    // A measured body's bytes as received, ahead of the chunks handed over; a member, so that
    // reading allocates nothing per chunk.
    std::vector<char> inbox = std::vector<char>(128 * 1024);
    std::size_t inboxAt = 0;   // the next byte to hand over
    std::size_t inboxEnd = 0;  // just past the last byte received
    std::int64_t bytesRead = 0;
    std::atomic<double> progress{0.0};
    std::atomic<std::int64_t> position{0};       // the caller's output position after the last Read
    std::int64_t outputBase = 0;                 // the output position where this answer's body began
    int result = None;
    bool succeeded = false;
    std::atomic<std::int64_t> contentLength{0};  // -1 when the response has no Content-Length
    std::atomic<std::int64_t> start{0};          // offset the next request asks from

    Poco::Net::Context::Ptr tlsContext;
    bool sessionSecure = false;
    bool sessionReusable = true;  // the last body ended exactly at its announced length
    int responseStatus = 0;
    std::string ranges;       // explicit ranges to ask for; empty: from `start` on
    std::string contentType;

    std::int64_t lowSpeedLimit = 1024;                     // bytes a second
    std::chrono::milliseconds lowSpeedWindow{30 * 1000};
    std::chrono::steady_clock::time_point windowStart;    // the current measuring window
    std::int64_t windowBytes = 0;                          // `bytesRead` when it began
    bool tooSlow = false;                                  // the body crawled; ends it as Interrupted
};

}  // namespace Toravex::UpdateManager
