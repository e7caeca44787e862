#pragma once

#include <Poco/Net/Context.h>
#include <Poco/URI.h>
#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Toravex::DevService {

// Misbehaviour injected into the answer for an installer file, for tests. Chosen per file
// (SetFault) or per request with query parameters: status, crange, redirect, drop, close, stall,
// stallat, rate, nolength=1, norange=1, rangefrom, hangup=1, hangupnext=1, after, outage. Query
// parameters override the file's fault.
struct Fault
{
    int status = 0;                   // answer this status with an empty body...
    std::string contentRange;         // ...and this Content-Range header, when not empty
    std::string location;             // redirect: answer `status` (302 when 0) with this Location
    std::int64_t dropAfter = -1;      // reset the connection after this many body bytes...
    int outageMs = 0;                 // ...and every request of the file at its first byte for this long
    std::int64_t closeAfter = -1;     // close the connection cleanly after this many body bytes
    int stallMs = 0;                  // pause this long...
    std::int64_t stallAfter = 0;      // ...once this many body bytes are sent
    std::int64_t bytesPerSecond = 0;  // throttle the body; 0: as fast as possible
    bool omitLength = false;          // no Content-Length: the body ends when the connection closes
    bool ignoreRange = false;         // answer 200 with the whole file whatever Range asks
    std::int64_t rangeFrom = -1;      // answer a Range request with the part from this byte instead
    bool hangUp = false;              // close the kept-alive connection right after the whole body
    bool hangUpOnNext = false;        // ...or take the next request on it and close it unanswered
    std::string afterBody;            // sent past the announced length, on the same connection
};

struct RecordedRequest
{
    std::string method;
    std::string uri;
    std::string client;  // the client's address and port: one per connection
    std::vector<std::pair<std::string, std::string>> headers;

    std::string Header(const std::string& name) const;  // empty when absent
};

// The development resources service, on POCO's HTTP server.
//   GET /api/resources/soft/SKU/PLATFORM/latest
//       answers {"total": 1, "resources": [DESCRIPTION]} from RELEASES/SKU/PLATFORM.json, else
//       RELEASES/SKU.json; "{base}" in a description stands for this service's base URL.
//       RELEASES/SKU.raw.json is served as it is (for testing clients against broken answers).
//       An unknown SKU gets 404. With a signing key, the description gains "sha256" and
//       "signature" of the file its permalink names here.
//   GET /files/PATH
//       serves FILES/PATH with Content-Length, Range (206) and 416 "bytes */SIZE"; a path that
//       leaves FILES is refused with 403.
class ResourcesService
{
public:
    struct Settings
    {
        boost::filesystem::path releases;
        boost::filesystem::path files;
        std::string host = "127.0.0.1";
        unsigned short port = 0;             // 0: any free port
        Poco::Net::Context::Ptr tls;         // serve https with this server context when set
        std::size_t keptRequests = 1000;     // Requests() holds the latest this many
        std::int64_t bytesPerSecond = 0;     // throttles every file, for demos; 0: full speed
        // An Ed25519 private key (PEM). When set, a release whose "permalink" names a file of
        // this service is answered with that file's "sha256" and "signature".
        std::string signKey;
    };

    // Starts serving at once; throws when the address cannot be bound or the signing key is
    // not an Ed25519 private key.
    explicit ResourcesService(Settings settings);
    ~ResourcesService();
    ResourcesService(const ResourcesService&) = delete;
    ResourcesService& operator=(const ResourcesService&) = delete;

    unsigned short Port() const;
    // "http://HOST:PORT" (https when serving TLS).
    std::string BaseUrl() const;

    // Thread-safe; take effect from the next request.
    void SetFault(const std::string& file, const Fault& fault);
    // The file's next requests get these faults, one each, in order; later ones get the fault
    // set with SetFault, if any. A request with fault parameters still has them applied on top.
    void SetFaultSequence(const std::string& file, std::vector<Fault> faults);
    // The SKU's release is answered with this status and an empty body.
    void SetReleaseStatus(const std::string& sku, int status);
    void ClearFaults();
    // The latest requests, oldest first; older ones are forgotten.
    std::vector<RecordedRequest> Requests() const;
    void ClearRequests();

    static Fault ParseFault(const Poco::URI& uri, Fault fault = {});
    // A whole decimal number from 0 to 65535, nothing else.
    static bool ParsePort(const std::string& text, unsigned short& port);

    struct State;

private:
    std::shared_ptr<State> mState;
    class Server;
    std::unique_ptr<Server> mServer;
};

}  // namespace Toravex::DevService
