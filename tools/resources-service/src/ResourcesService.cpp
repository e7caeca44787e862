/*
 * Serves release descriptions and installer files over POCO's HTTP server and injects per-file
 * faults for testing download clients. ResourcesService builds a shared State holding the folders,
 * base URL, optional ReleaseSigner, fault tables and request log; Server binds the socket, and a
 * Factory gives each request a Handler sharing that State. The Handler records the request and
 * routes it by path segments to ServeRelease or ServeFile. ServeFile merges the file's configured
 * fault, its next queued fault and the query parameters before writing the head and sending the
 * body straight to the socket. Handlers that pause wait on State's condition variable, which Stop
 * wakes so the Server destructor can wait until no handler runs.
 */
#include "devservice/ResourcesService.h"

#include "ReleaseSigner.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <boost/algorithm/string/replace.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

namespace fs = boost::filesystem;
using Poco::Net::HTTPResponse;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;

namespace Toravex::DevService {

std::string RecordedRequest::Header(const std::string& name) const
{
    // Names are compared case-insensitively, and the first matching header wins when a name
    // repeats.
    for (const auto& [key, value] : headers)
        if (Poco::icompare(key, name) == 0)
            return value;
    return {};
}

struct ResourcesService::State
{
    fs::path releases;
    // Kept canonical because Resolve compares canonical file paths against it by prefix.
    fs::path files;  // canonical
    std::string baseUrl;
    std::unique_ptr<ReleaseSigner> signer;  // null: releases are published unsigned

    mutable std::mutex mutex;
    std::map<std::string, Fault> faults;
    // Each file request takes the front fault off its file's queue.
    std::map<std::string, std::deque<Fault>> faultSequences;  // one per request, then none
    std::map<std::string, int> releaseStatus;                 // by SKU
    // Keyed by the canonical file path, not by the relative name faults use.
    std::map<std::string, std::chrono::steady_clock::time_point> outageEnds;  // by file
    std::deque<RecordedRequest> requests;
    std::size_t keptRequests = 0;
    std::int64_t bytesPerSecond = 0;

    // Handlers that pause for a fault wake when the service stops, so that none outlives it.
    std::atomic<bool> stopping{false};
    std::mutex sleepMutex;
    std::condition_variable wake;

    // False when the service stopped before `until`.
    bool SleepUntil(std::chrono::steady_clock::time_point until)
    {
        std::unique_lock<std::mutex> lock(sleepMutex);
        // wait_until with a predicate returns the predicate's value, which is true when stopping,
        // hence the negation. A stop issued before the call returns at once without waiting.
        return !wake.wait_until(lock, until, [this] { return stopping.load(); });
    }
    void Stop()
    {
        {
            // Setting the flag under sleepMutex keeps a waiter from checking the predicate and
            // then missing the notification.
            std::lock_guard<std::mutex> lock(sleepMutex);
            stopping = true;
        }
        wake.notify_all();
    }
};

namespace {

// Used for every request during an outage: the connection is reset before any body byte.
Fault DroppedAtOnce()
{
    Fault fault;
    fault.dropAfter = 0;
    return fault;
}

bool ReadWholeFile(const fs::path& path, std::string& content)
{
    std::ifstream in(path.string(), std::ios::binary);
    if (!in)
        return false;
    // An empty file yields empty content and true.
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

void SendText(HTTPServerResponse& response, HTTPResponse::HTTPStatus status, const std::string& body,
              const std::string& type = "application/json")
{
    response.setStatusAndReason(status);
    response.setContentType(type);
    response.setContentLength64(static_cast<Poco::Int64>(body.size()));
    // Sending Content-Length lets the connection stay alive after the body.
    response.send() << body;
}

void SendError(HTTPServerResponse& response, HTTPResponse::HTTPStatus status, const std::string& message)
{
    // The message is put into the JSON unescaped; every caller passes fixed text with no
    // characters that would need escaping.
    SendText(response, status, "{\"error\": \"" + message + "\"}\n");
}

// A path segment that names something inside its folder.
bool IsPlainName(const std::string& segment)
{
    return !segment.empty() && segment != "." && segment != ".." && segment.find('/') == std::string::npos &&
           segment.find('\\') == std::string::npos;
}

// "bytes=S-" or "bytes=S-E"; false for anything else (the header is then ignored).
bool ParseRange(const std::string& header, std::int64_t size, std::int64_t& first, std::int64_t& last)
{
    // For size 1000, "bytes=100-" gives 100..999 and "bytes=100-5000" is clamped to 100..999. The
    // suffix form "bytes=-500" and any list with a comma return false. A first byte past the end
    // still returns true, and the caller answers 416.
    static const std::string kPrefix = "bytes=";
    if (header.compare(0, kPrefix.size(), kPrefix) != 0)
        return false;
    const std::string spec = header.substr(kPrefix.size());
    const std::size_t dash = spec.find('-');
    if (dash == 0 || dash == std::string::npos || spec.find(',') != std::string::npos)
        return false;
    try
    {
        std::size_t used = 0;
        first = std::stoll(spec.substr(0, dash), &used);
        // used != dash rejects trailing text after the number, such as "12x-".
        if (used != dash || first < 0)
            return false;
        const std::string end = spec.substr(dash + 1);
        // An open end runs to the last byte. For an empty file this is -1, and the caller then
        // answers 416.
        last = size - 1;
        if (!end.empty())
        {
            last = std::stoll(end, &used);
            if (used != end.size() || last < first)
                return false;
            last = std::min(last, size - 1);
        }
        return true;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

class Handler : public Poco::Net::HTTPRequestHandler
{
public:
    explicit Handler(std::shared_ptr<ResourcesService::State> state) : mState(std::move(state)) {}

    void handleRequest(HTTPServerRequest& request, HTTPServerResponse& response) override
    {
        // Recorded before routing, so rejected and unknown requests appear in Requests() too.
        Record(request);
        const Poco::URI uri(request.getURI());
        std::vector<std::string> segments;
        uri.getPathSegments(segments);

        if (request.getMethod() != Poco::Net::HTTPRequest::HTTP_GET)
            SendError(response, HTTPResponse::HTTP_METHOD_NOT_ALLOWED, "only GET is served");
        else if (segments.size() == 6 && segments[0] == "api" && segments[1] == "resources" && segments[2] == "soft")
            ServeRelease(segments[3], segments[4], segments[5], response);
        else if (segments.size() >= 2 && segments[0] == "files")
            ServeFile(request, uri, {segments.begin() + 1, segments.end()}, response);
        else
            SendError(response, HTTPResponse::HTTP_NOT_FOUND, "no such resource");
    }

private:
    void Record(const HTTPServerRequest& request)
    {
        // The client string includes the port, so requests on one kept-alive connection share it.
        RecordedRequest recorded{request.getMethod(), request.getURI(), request.clientAddress().toString(), {}};
        for (const auto& header : request)
            recorded.headers.emplace_back(header.first, header.second);
        std::lock_guard<std::mutex> lock(mState->mutex);
        mState->requests.push_back(std::move(recorded));
        // The log is trimmed to the latest keptRequests entries; 0 keeps none.
        while (mState->requests.size() > mState->keptRequests)
            mState->requests.pop_front();
    }

    void ServeRelease(const std::string& sku, const std::string& platform, const std::string& selector,
                      HTTPServerResponse& response)
    {
        // Only plain names are accepted, so the SKU and platform cannot lead out of the releases
        // folder. "latest" is the only selector.
        if (!IsPlainName(sku) || !IsPlainName(platform) || selector != "latest")
            return SendError(response, HTTPResponse::HTTP_NOT_FOUND, "unknown release");
        {
            std::lock_guard<std::mutex> lock(mState->mutex);
            // A status set with SetReleaseStatus replaces the answer before any release file is
            // read.
            const auto failing = mState->releaseStatus.find(sku);
            if (failing != mState->releaseStatus.end())
                return SendError(response, static_cast<HTTPResponse::HTTPStatus>(failing->second), "release fault");
        }

        std::string content;
        // A raw file takes precedence and is sent exactly as stored: no {base} substitution, no
        // parsing, no signing and no {"total"...} wrapper.
        if (ReadWholeFile(mState->releases / (sku + ".raw.json"), content))
            return SendText(response, HTTPResponse::HTTP_OK, content);
        // The platform-specific file is tried first, then the SKU-wide one.
        if (!ReadWholeFile(mState->releases / sku / (platform + ".json"), content) &&
            !ReadWholeFile(mState->releases / (sku + ".json"), content))
            return SendError(response, HTTPResponse::HTTP_NOT_FOUND, "unknown product");

        // Substitution comes before parsing, so SignRelease can match the permalink against this
        // service's base URL.
        boost::algorithm::replace_all(content, "{base}", mState->baseUrl);
        try
        {
            std::istringstream check(content);
            boost::property_tree::ptree parsed;
            // Parsing also validates the description: invalid JSON gets 500 even when no signer is
            // set.
            boost::property_tree::read_json(check, parsed);
            if (mState->signer && SignRelease(sku, platform, parsed))
            {
                std::ostringstream signedContent;
                // Only a signed description is rewritten, compactly; an unsigned one keeps its
                // original text. property_tree writes every value as a JSON string, so a signed
                // description's numbers come out quoted.
                boost::property_tree::write_json(signedContent, parsed, false);
                content = signedContent.str();
            }
        }
        catch (const boost::property_tree::ptree_error& error)
        {
            return SendError(response, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, "bad release description");
        }
        // The description is trimmed and embedded as the single element of the resources array.
        SendText(response, HTTPResponse::HTTP_OK,
                 "{\"total\": 1, \"resources\": [" + boost::algorithm::trim_copy(content) + "]}\n");
    }

    // Adds "sha256", "package_sha256" and "signature" (of the release statement for this product,
    // platform and the description's "version") of the file that the permalink names; false (the
    // release goes out unsigned) when it names none of this service's files or cannot be signed.
    bool SignRelease(const std::string& sku, const std::string& platform,
                     boost::property_tree::ptree& description) const
    {
        // Only a permalink under this service's own "/files/" is signed. A relative link or one to
        // another host leaves the release unsigned.
        const std::string prefix = mState->baseUrl + "/files/";
        const std::string permalink = description.get<std::string>("permalink", "");
        if (permalink.compare(0, prefix.size(), prefix) != 0)
            return false;
        std::vector<std::string> segments;
        try
        {
            // The prefix guarantees that the first segment is "files", which is dropped below. The
            // remaining segments are the path under the files folder.
            Poco::URI(permalink).getPathSegments(segments);
        }
        catch (const Poco::Exception&)
        {
            return false;  // a malformed permalink names no file
        }
        bool escapes = false;
        const fs::path file = Resolve({segments.begin() + 1, segments.end()}, escapes);
        ReleaseSigner::Signed signedFile;
        // The version comes from the description itself; an absent version is signed as empty.
        if (file.empty() ||
            !mState->signer->Sign(file, sku, description.get<std::string>("version", ""), platform, signedFile))
            return false;
        description.put("sha256", signedFile.sha256);
        description.put("package_sha256", signedFile.packageSha256);
        description.put("signature", signedFile.signature);
        return true;
    }

    // The file under the files folder, or empty when the path leaves it or names no regular file.
    fs::path Resolve(const std::vector<std::string>& segments, bool& escapes) const
    {
        // Each segment must be a plain name before anything touches the file system. A "..", "."
        // or empty segment counts as leaving the folder.
        escapes = false;
        fs::path path = mState->files;
        for (const auto& segment : segments)
        {
            if (!IsPlainName(segment))
            {
                escapes = true;
                return {};
            }
            path /= segment;
        }
        boost::system::error_code error;
        // Canonicalizing follows links. A path that does not exist fails here and gives empty with
        // escapes false, which ServeFile answers with 404.
        const fs::path real = fs::canonical(path, error);
        if (error)
            return {};
        // The trailing "/" keeps a sibling folder from passing the test. With root /srv/f, the
        // file /srv/fx/a would match the bare prefix "/srv/f" but not "/srv/f/".
        const std::string root = mState->files.string() + "/";
        if (real.string().compare(0, root.size(), root) != 0)
        {
            escapes = true;  // a link that points outside
            return {};
        }
        // A directory or other non-regular file gives empty, which ServeFile answers with 404.
        return fs::is_regular_file(real, error) ? real : fs::path();
    }

    void ServeFile(HTTPServerRequest& request, const Poco::URI& uri, const std::vector<std::string>& segments,
                   HTTPServerResponse& response)
    {
        bool escapes = false;
        const fs::path file = Resolve(segments, escapes);
        if (escapes)
            return SendError(response, HTTPResponse::HTTP_FORBIDDEN, "path leaves the files folder");
        if (file.empty())
            return SendError(response, HTTPResponse::HTTP_NOT_FOUND, "no such file");

        std::string relative;
        // The relative name, joined with "/", is the key that SetFault and SetFaultSequence use.
        for (const auto& segment : segments)
            relative += (relative.empty() ? "" : "/") + segment;
        Fault fault;
        // The service-wide rate is the default. A configured or queued fault replaces the whole
        // Fault, rate included, and query parameters can then set rate again.
        fault.bytesPerSecond = mState->bytesPerSecond;
        bool down = false;
        {
            std::lock_guard<std::mutex> lock(mState->mutex);
            const auto outage = mState->outageEnds.find(file.string());
            down = outage != mState->outageEnds.end() && std::chrono::steady_clock::now() < outage->second;
            const auto configured = mState->faults.find(relative);
            if (configured != mState->faults.end())
                fault = configured->second;
            const auto sequence = mState->faultSequences.find(relative);
            // During an outage the queue is left alone, so its faults wait for the first request
            // after the outage ends.
            if (!down && sequence != mState->faultSequences.end() && !sequence->second.empty())
            {
                fault = sequence->second.front();
                sequence->second.pop_front();
            }
        }
        // Down, every request fails alike and takes no turn of the file's faults.
        fault = down ? DroppedAtOnce() : ResourcesService::ParseFault(uri, fault);

        // A redirect keeps an explicit status such as 301 and otherwise uses 302.
        if (!fault.location.empty())
        {
            response.set("Location", fault.location);
            if (fault.status == 0)
                fault.status = HTTPResponse::HTTP_FOUND;
        }
        if (fault.status != 0)
        {
            if (!fault.contentRange.empty())
                response.set("Content-Range", fault.contentRange);
            // Any fault status is answered with an empty body, before the file is read.
            return SendText(response, static_cast<HTTPResponse::HTTPStatus>(fault.status), "");
        }

        // The throwing overload is used; the file existed when Resolve checked it.
        const auto size = static_cast<std::int64_t>(fs::file_size(file));
        std::int64_t first = 0;
        std::int64_t last = size - 1;
        // A Range request is answered in full with 200 when norange is set or when its header
        // cannot be parsed.
        if (!fault.ignoreRange && request.has("Range") && ParseRange(request.get("Range"), size, first, last))
        {
            // rangefrom moves only the start. For size 1000, "Range: bytes=0-499" with
            // rangefrom=200 gives Content-Range "bytes 200-499/1000" and 300 bytes. A rangefrom
            // past the end is clamped to the size and gets 416.
            if (fault.rangeFrom >= 0)
                first = std::min(fault.rangeFrom, size);
            if (first >= size)
            {
                response.set("Content-Range", "bytes */" + std::to_string(size));
                return SendText(response, HTTPResponse::HTTP_REQUESTED_RANGE_NOT_SATISFIABLE, "");
            }
            response.setStatusAndReason(HTTPResponse::HTTP_PARTIAL_CONTENT);
            response.set("Content-Range",
                         "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
        }
        else
            response.setStatusAndReason(HTTPResponse::HTTP_OK);

        response.setContentType("application/octet-stream");
        response.set("Accept-Ranges", "bytes");
        if (fault.omitLength)
        {
            // Without a length the client sees the body end only when the connection closes, so
            // keep-alive and chunked encoding are turned off.
            response.setKeepAlive(false);
            response.setChunkedTransferEncoding(false);
            response.setContentLength(HTTPResponse::UNKNOWN_CONTENT_LENGTH);
        }
        else
            response.setContentLength64(last - first + 1);

        // The head is written here; each sender flushes it before writing body bytes to the
        // socket.
        std::ostream& out = response.send();
        if (!fault.afterBody.empty())
            SendWithTrailer(request, file, first, last - first + 1, fault.afterBody, out);
        else if (!SendBody(request, file, first, last - first + 1, fault, out))
            return;
        if (fault.hangUpOnNext)
            SwallowNextRequest(request, out);
        if (fault.hangUp || fault.hangUpOnNext)
            Disconnect(request, out, false);
    }

    // Waits (a few seconds at most) for the client's next request on this connection and reads
    // it, so that the close comes only after the client has sent it.
    static void SwallowNextRequest(HTTPServerRequest& request, std::ostream& out)
    {
        // The flush pushes out anything still buffered before the raw socket is read.
        out.flush();
        // The cast relies on POCO's server passing its HTTPServerRequestImpl to handlers.
        auto& socket = static_cast<Poco::Net::HTTPServerRequestImpl&>(request).socket();
        char scratch[4096];
        try
        {
            socket.setReceiveTimeout(Poco::Timespan(5, 0));
            // One receive of at most 4096 bytes, whatever arrives first, within five seconds; the
            // request is read only to be discarded.
            socket.receiveBytes(scratch, sizeof(scratch));
        }
        catch (const Poco::Exception&)
        {
            // No request came; the connection is closed all the same.
        }
    }

    // The body and the bytes past it in one write, so that a client receives them together. The
    // body's own stream would stop at the announced length; it carries only the head here.
    static void SendWithTrailer(HTTPServerRequest& request, const fs::path& file, std::int64_t offset,
                                std::int64_t length, const std::string& trailer, std::ostream& out)
    {
        // The flush sends the head; everything after it goes to the socket directly, so the
        // response stream's length limit does not cut off the trailer.
        out.flush();
        std::ifstream in(file.string(), std::ios::binary);
        in.seekg(offset);
        // The whole range is held in memory. A shorter read leaves zero bytes in the rest of the
        // buffer.
        std::string bytes(static_cast<std::size_t>(length), '\0');
        in.read(bytes.data(), length);
        bytes += trailer;
        auto& socket = static_cast<Poco::Net::HTTPServerRequestImpl&>(request).socket();
        socket.sendBytes(bytes.data(), static_cast<int>(bytes.size()));
    }

    // False when a fault ended the connection before the whole body was sent. The body goes
    // straight to the socket, a whole chunk a call, as a file server sends it: the response
    // stream would cut it into 4 KiB writes, and the service shares the machine with its client.
    bool SendBody(HTTPServerRequest& request, const fs::path& file, std::int64_t offset, std::int64_t length,
                  const Fault& fault, std::ostream& out)
    {
        out.flush();  // the head
        // A stream that failed writing the head means the client is gone.
        if (!out)
            return false;
        auto& socket = static_cast<Poco::Net::HTTPServerRequestImpl&>(request).socket();
        std::ifstream in(file.string(), std::ios::binary);
        in.seekg(offset);
        // A throttled body goes in about ten pieces a second, so that a slow rate trickles.
        const std::int64_t chunkSize =
            fault.bytesPerSecond > 0 ? std::clamp<std::int64_t>(fault.bytesPerSecond / 10, 1, 8192) : 65536;
        std::vector<char> chunk(static_cast<std::size_t>(chunkSize));
        const auto begin = std::chrono::steady_clock::now();
        bool stalled = false;
        // A stopping service ends the loop between chunks.
        for (std::int64_t sent = 0; sent < length && !mState->stopping;)
        {
            // dropAfter 0 resets the connection before the first byte. With an outage, the outage
            // starts at the drop and is kept per file, so other requests for the file are dropped
            // as well until it ends.
            if (fault.dropAfter >= 0 && sent >= fault.dropAfter)
            {
                if (fault.outageMs > 0)
                {
                    std::lock_guard<std::mutex> lock(mState->mutex);
                    mState->outageEnds[file.string()] =
                        std::chrono::steady_clock::now() + std::chrono::milliseconds(fault.outageMs);
                }
                Disconnect(request, out, true);
                return false;
            }
            if (fault.closeAfter >= 0 && sent >= fault.closeAfter)
            {
                Disconnect(request, out, false);
                return false;
            }
            // The stall happens once. Stopping the service cuts it short and ends the body.
            if (!stalled && fault.stallMs > 0 && sent >= fault.stallAfter)
            {
                if (!mState->SleepUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(fault.stallMs)))
                    return false;
                stalled = true;
            }

            // A chunk ends at the next point where a fault acts.
            std::int64_t want = std::min(chunkSize, length - sent);
            // With chunkSize 65536 and dropAfter 1000, the first chunk is 1000 bytes, and the next
            // turn drops at exactly byte 1000. Once the stall has happened, its point is replaced
            // by -1 and no longer splits chunks.
            for (std::int64_t at : {fault.dropAfter, fault.closeAfter, stalled ? -1 : fault.stallAfter})
                if (at > sent)
                    want = std::min(want, at - sent);

            in.read(chunk.data(), want);
            const std::streamsize got = in.gcount();
            // The file shrank or could not be read; the body ends short.
            if (got <= 0)
                return false;
            try
            {
                socket.sendBytes(chunk.data(), static_cast<int>(got));
            }
            catch (const Poco::Exception&)
            {
                return false;  // the client went away
            }
            sent += got;
            if (fault.bytesPerSecond > 0 &&
                !mState->SleepUntil(begin + std::chrono::microseconds(sent * 1000000 / fault.bytesPerSecond)))
                return false;
        }
        // Reports false when the loop ended because the service is stopping.
        return !mState->stopping;
    }

    // A reset (RST) is a connection error for the client; a clean close (FIN) just ends the body early.
    static void Disconnect(HTTPServerRequest& request, std::ostream& out, bool reset)
    {
        out.flush();
        auto& socket = static_cast<Poco::Net::HTTPServerRequestImpl&>(request).socket();
        if (reset)
        {
            // Lingering with timeout 0 makes close send an RST instead of a FIN.
            socket.setLinger(true, 0);
            socket.close();
        }
        else
            socket.shutdown();
    }

    std::shared_ptr<ResourcesService::State> mState;
};

class Factory : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    explicit Factory(std::shared_ptr<ResourcesService::State> state) : mState(std::move(state)) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const HTTPServerRequest&) override
    {
        // A new Handler per request, each holding the shared State; POCO deletes it when the
        // request is done.
        return new Handler(mState);
    }

private:
    std::shared_ptr<ResourcesService::State> mState;
};

}  // namespace

class ResourcesService::Server
{
public:
    Server(const Settings& settings, std::shared_ptr<State> state) : mState(state)
    {
        const Poco::Net::SocketAddress address(settings.host, settings.port);
        if (settings.tls)
            mSocket = Poco::Net::SecureServerSocket(address, 64, settings.tls);
        else
            mSocket = Poco::Net::ServerSocket(address);
        auto* params = new Poco::Net::HTTPServerParams;
        params->setMaxThreads(16);
        params->setMaxQueued(64);
        // The HTTPServer takes ownership of both the factory and the params. It runs at most 16
        // handler threads and queues up to 64 connections.
        mServer = std::make_unique<Poco::Net::HTTPServer>(new Factory(std::move(state)), mSocket, params);
        mServer->start();
    }
    // Wakes the handlers that pause for a fault, aborts every connection and waits until no
    // handler runs: a handler must not outlive the service, nor the process's static buffers.
    ~Server()
    {
        // Order matters: Stop wakes handlers that sleep for a fault, stopAll aborts the open
        // connections, and then the loop waits up to 1000 × 10 ms for the handler threads to
        // finish.
        mState->Stop();
        mServer->stopAll(true);
        for (int i = 0; i < 1000 && mServer->currentThreads() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // The bound port, which resolves a requested port of 0.
    unsigned short Port() const { return mSocket.address().port(); }

private:
    std::shared_ptr<State> mState;
    Poco::Net::ServerSocket mSocket;
    std::unique_ptr<Poco::Net::HTTPServer> mServer;
};

ResourcesService::ResourcesService(Settings settings) : mState(std::make_shared<State>())
{
    mState->releases = settings.releases;
    // The throwing canonical fails when the files folder does not exist, before anything is bound.
    mState->files = fs::canonical(settings.files);
    mState->keptRequests = settings.keptRequests;
    mState->bytesPerSecond = settings.bytesPerSecond;
    // The signer is built before the server, so a bad key throws before the socket is bound.
    if (!settings.signKey.empty())
        mState->signer = std::make_unique<ReleaseSigner>(settings.signKey);
    mServer = std::make_unique<Server>(settings, mState);
    // Set only after binding, because a port of 0 is known only then. The host goes into the URL
    // as given in Settings.
    mState->baseUrl = std::string(settings.tls ? "https" : "http") + "://" + settings.host + ":" +
                      std::to_string(mServer->Port());
}

// Members are destroyed in reverse order, so the Server, and with it every handler, stops before
// the State is released.
ResourcesService::~ResourcesService() = default;

unsigned short ResourcesService::Port() const
{
    return mServer->Port();
}

std::string ResourcesService::BaseUrl() const
{
    return mState->baseUrl;
}

void ResourcesService::SetFault(const std::string& file, const Fault& fault)
{
    std::lock_guard<std::mutex> lock(mState->mutex);
    // Replaces any earlier fault for the same relative file name.
    mState->faults[file] = fault;
}

void ResourcesService::SetFaultSequence(const std::string& file, std::vector<Fault> faults)
{
    std::lock_guard<std::mutex> lock(mState->mutex);
    // Replaces any queue still pending for that file.
    mState->faultSequences[file] = {faults.begin(), faults.end()};
}

void ResourcesService::SetReleaseStatus(const std::string& sku, int status)
{
    std::lock_guard<std::mutex> lock(mState->mutex);
    mState->releaseStatus[sku] = status;
}

void ResourcesService::ClearFaults()
{
    std::lock_guard<std::mutex> lock(mState->mutex);
    mState->faults.clear();
    mState->faultSequences.clear();
    mState->releaseStatus.clear();
    // Also ends any running outage. Recorded requests are kept.
    mState->outageEnds.clear();
}

std::vector<RecordedRequest> ResourcesService::Requests() const
{
    std::lock_guard<std::mutex> lock(mState->mutex);
    // A copy, so callers can read it without holding the lock.
    return {mState->requests.begin(), mState->requests.end()};
}

void ResourcesService::ClearRequests()
{
    std::lock_guard<std::mutex> lock(mState->mutex);
    mState->requests.clear();
}

Fault ResourcesService::ParseFault(const Poco::URI& uri, Fault fault)
{
    // Parameters apply in order, so a repeated name takes its last valid value; unknown names are
    // ignored.
    for (const auto& [name, value] : uri.getQueryParameters())
    {
        try
        {
            if (name == "status")
                fault.status = std::stoi(value);
            else if (name == "crange")
                fault.contentRange = value;
            else if (name == "redirect")
                fault.location = value;
            else if (name == "drop")
                fault.dropAfter = std::stoll(value);
            else if (name == "outage")
                fault.outageMs = std::stoi(value);
            else if (name == "close")
                fault.closeAfter = std::stoll(value);
            else if (name == "stall")
                fault.stallMs = std::stoi(value);
            else if (name == "stallat")
                fault.stallAfter = std::stoll(value);
            else if (name == "rate")
                fault.bytesPerSecond = std::stoll(value);
            else if (name == "nolength")
                fault.omitLength = value != "0";
            else if (name == "norange")
                fault.ignoreRange = value != "0";
            else if (name == "rangefrom")
                fault.rangeFrom = std::stoll(value);
            else if (name == "hangup")
                fault.hangUp = value != "0";
            else if (name == "hangupnext")
                fault.hangUpOnNext = value != "0";
            else if (name == "after")
                fault.afterBody = value;
        }
        catch (const std::exception&)
        {
            // A malformed value leaves that fault as it was.
        }
    }
    return fault;
}

bool ResourcesService::ParsePort(const std::string& text, unsigned short& port)
{
    // With only digits and at most five of them, stoul cannot throw or overflow. "99999" is then
    // refused by the range check, and "00080" gives 80.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long value = std::stoul(text);
    if (value > 65535)
        return false;
    port = static_cast<unsigned short>(value);
    return true;
}

}  // namespace Toravex::DevService
