#pragma once

#include "testsupport/TempDir.h"

#include <Poco/Process.h>
#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Toravex::Testing {

// nginx serving a folder as static files on 127.0.0.1 (a free port unless told), as a web server,
// object store or CDN serves a published release feed. Its configuration, logs and temporary files
// live in a temporary folder of its own; it runs as one process and ends with this object.
class StaticWebServer
{
public:
    struct Settings
    {
        boost::filesystem::path root;
        std::int64_t bytesPerSecond = 0;  // nginx's limit_rate per connection; 0: none
        // More ranges than this in one request are answered with the whole file (nginx's
        // max_ranges); 1 makes a server that ignores multi-range requests.
        int maxRanges = 64;
        // Answers a request for several ranges with the first of them only, as some object
        // stores and CDNs do (nginx passing the request on to itself with one range).
        bool firstRangeOnly = false;
        unsigned short port = 0;  // 0: a free one
    };

    // Starts nginx and waits until it answers; throws std::runtime_error with its error log.
    explicit StaticWebServer(Settings settings);
    ~StaticWebServer();
    StaticWebServer(const StaticWebServer&) = delete;
    StaticWebServer& operator=(const StaticWebServer&) = delete;

    // Ends nginx at once, open connections included; Start takes up the same port again.
    void Stop();
    void Start();

    // "127.0.0.1:PORT", and "http://127.0.0.1:PORT" + path.
    std::string Host() const;
    std::string Url(const std::string& path) const;

    // One line a request so far: "METHOD URI RANGE STATUS BODY_BYTES" (RANGE "-" when none).
    std::vector<std::string> Requests() const;
    // Body bytes sent so far for paths ending in `suffix`.
    std::int64_t BytesSent(const std::string& suffix) const;

private:
    Settings mSettings;
    TempDir mDir;
    unsigned short mPort = 0;
    std::unique_ptr<Poco::ProcessHandle> mProcess;
};

}  // namespace Toravex::Testing
