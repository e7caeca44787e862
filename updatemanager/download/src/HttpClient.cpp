#include "download/HttpClient.h"

#include "Redirect.h"

#include "basictools/logger/CLog.h"

#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPCredentials.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Net/RejectCertificateHandler.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/X509Certificate.h>
#include <Poco/String.h>
#include <Poco/URI.h>
#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>
#include <sstream>

namespace Toravex::UpdateManager {

namespace {

constexpr long kTimeoutSeconds = 10;

// A non-empty run of decimal digits that fits 64 bits.
bool ReadUnsigned(const std::string& text, std::int64_t& value)
{
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::stoll(text);
    return true;
}

// What a connection holds that has not been read yet.
class IPendingInput
{
public:
    virtual ~IPendingInput() = default;
    // Bytes have arrived. Cheap enough for every read.
    virtual bool HasBytesWaiting() = 0;
    // Bytes have arrived or the peer closed the connection: on an idle kept-alive connection
    // either would be read as the next answer.
    virtual bool HasInputWaiting() = 0;
    // Takes up to `length` bytes off the connection, those the session holds first: one receive,
    // which waits at most the time-out. 0 when the peer closed; throws on a failure.
    virtual int ReadRaw(char* data, int length) = 0;
};

// Both only for a connected session.
template <class Base>
class CSession : public Base, public IPendingInput
{
public:
    using Base::Base;

    bool HasBytesWaiting() override { return this->buffered() > 0 || this->socket().available() > 0; }
    bool HasInputWaiting() override
    {
        return this->buffered() > 0 || this->socket().poll(Poco::Timespan(0), Poco::Net::Socket::SELECT_READ);
    }
    int ReadRaw(char* data, int length) override { return this->read(data, length); }
};

// Checks the certificate's host name right after the handshake, before any byte of the request
// (credentials included) is sent. The library's own check skips loopback names unless the
// context is strict, and a caller's context need not be.
class CTlsSession : public CSession<Poco::Net::HTTPSClientSession>
{
public:
    using CSession::CSession;

protected:
    void connect(const Poco::Net::SocketAddress& address) override
    {
        CSession::connect(address);
        if (!serverCertificate().verify(getHost()))
        {
            close();
            throw Poco::Net::CertificateValidationException("the certificate was not issued for " + getHost());
        }
    }
};

}  // namespace

std::string HttpClient::WithoutPassword(const std::string& url)
{
    const std::size_t schemeEnd = url.find("://");
    const std::size_t authorityStart = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    const std::size_t authorityEnd = url.find_first_of("/?#", authorityStart);
    const std::size_t at = url.rfind('@', authorityEnd == std::string::npos ? std::string::npos : authorityEnd);
    if (at == std::string::npos || at < authorityStart)
        return url;
    const std::size_t colon = url.find(':', authorityStart);
    if (colon == std::string::npos || colon > at)
        return url;
    return url.substr(0, colon + 1) + "***" + url.substr(at);
}

HttpClient::HttpClient() : HttpClient(nullptr)
{
}

HttpClient::HttpClient(Poco::Net::Context::Ptr context) : tlsContext(std::move(context))
{
    MakeSession(false);
}

HttpClient::~HttpClient() = default;

Poco::Net::Context::Ptr HttpClient::DefaultTlsContext()
{
    static const Poco::Net::Context::Ptr context = [] {
        Poco::Net::initializeSSL();
        Poco::Net::Context::Params params;
        params.verificationMode = Poco::Net::Context::VERIFY_RELAXED;
        params.loadDefaultCAs = true;
        Poco::Net::Context::Ptr created = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, params);
        created->setInvalidCertificateHandler(new Poco::Net::RejectCertificateHandler(false));
        return created;
    }();
    return context;
}

HttpClient& HttpClient::StartingAt(std::int64_t offset)
{
    start = offset;
    return *this;
}

HttpClient& HttpClient::WithRanges(std::string wanted)
{
    ranges = std::move(wanted);
    return *this;
}

void HttpClient::ResetSession()
{
    session->reset();
    responseStream = nullptr;
}

void HttpClient::MakeSession(bool secure)
{
    if (secure)
    {
        if (!tlsContext)
            tlsContext = DefaultTlsContext();
        session = std::make_unique<CTlsSession>(tlsContext);
    }
    else
        session = std::make_unique<CSession<Poco::Net::HTTPClientSession>>();
    session->setTimeout(Poco::Timespan(kTimeoutSeconds, 0));
    session->setKeepAlive(true);  // one connection serves consecutive requests to one host
    sessionSecure = secure;
}

bool HttpClient::PrepareSession(bool secure, const std::string& host, unsigned short port)
{
    if (secure != sessionSecure)
        MakeSession(secure);
    else if (session->getHost() == host && session->getPort() == port && sessionReusable)
    {
        if (!session->connected())
            return false;
        if (!dynamic_cast<IPendingInput&>(*session).HasInputWaiting())
            return true;
        Log().buildLog("web", eLogDebug, "Dropping a kept connection that has input waiting");
    }

    // A new peer, or a connection whose next answer could not be trusted.
    session->reset();
    session->setHost(host);
    session->setPort(port);
    return false;
}

std::istream& HttpClient::Exchange(Poco::Net::HTTPRequest& request, Poco::Net::HTTPResponse& response, bool reused)
{
    try
    {
        session->sendRequest(request);
        return session->receiveResponse(response);
    }
    catch (const Poco::TimeoutException&)
    {
        throw;  // a silent server stays silent; trying again would only double the wait
    }
    catch (const Poco::Exception& error)
    {
        if (!reused)
            throw;
        // The server may close a kept connection at any moment while it is idle.
        Log().buildLog("web", eLogDebug, "Kept connection gave no answer (", error.displayText(),
                       "); retrying on a fresh one");
        session->reset();
        session->sendRequest(request);
        return session->receiveResponse(response);
    }
}

bool HttpClient::Request(const Poco::URI& uri, const std::string& user, const std::string& password,
                         Poco::Net::HTTPResponse& response)
{
    const bool reused = PrepareSession(uri.getScheme() == "https", uri.getHost(), uri.getPort());
    responseStream = nullptr;

    std::string target = uri.getPathAndQuery();
    if (target.empty())
        target = "/";
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, target, Poco::Net::HTTPMessage::HTTP_1_1);
    if (!user.empty())
    {
        Log().buildLog("web", eLogDebug, "Authenticate with ", user, ":***");
        Poco::Net::HTTPBasicCredentials(user, password).authenticate(request);
    }
    // On every hop of a redirect too: a redirected resume still asks for the rest only.
    if (!ranges.empty())
        request.set("Range", "bytes=" + ranges);
    else if (start > 0)
        request.set("Range", "bytes=" + std::to_string(start.load()) + "-");

    std::istream& body = Exchange(request, response, reused);
    responseStream = &body;
    sessionReusable = false;
    if (body.fail())
    {
        ResetSession();
        result = ConnectionFailed;
        return false;
    }

    const ELogLevel* webLevel = Log().GetCategoryLevel("web");
    if (webLevel != nullptr && *webLevel == eLogDebug)
    {
        std::ostringstream head;
        response.write(head);
        Log().buildLog("web", eLogDebug, "Response Header: ", head.str());
    }
    return true;
}

bool HttpClient::TakeRangeStart(const Poco::Net::HTTPResponse& response)
{
    if (!response.has("Content-Range"))
        return true;  // taken as the range asked for
    const std::string range = response.get("Content-Range");
    static const std::string kUnit = "bytes ";
    const std::size_t dash = range.find('-');
    std::int64_t first = 0;
    if (range.compare(0, kUnit.size(), kUnit) != 0 || dash == std::string::npos ||
        !ReadUnsigned(range.substr(kUnit.size(), dash - kUnit.size()), first))
    {
        Log().buildLog("web", eLogError, "Bad response header: Content-Range: ", range);
        return false;
    }
    start = first;
    return true;
}

void HttpClient::SetLowSpeedLimit(std::int64_t bytesPerSecond, std::chrono::milliseconds window)
{
    lowSpeedLimit = bytesPerSecond;
    lowSpeedWindow = window;
}

double HttpClient::ProgressOf(std::int64_t at) const
{
    const std::int64_t total = GetTotalLenght();
    return total <= 0 ? 0.0 : static_cast<double>(at) / static_cast<double>(total);
}

HttpClient& HttpClient::Setup(const std::string& url)
{
    result = None;
    progress = 0.0;
    bytesRead = 0;
    inboxAt = 0;
    inboxEnd = 0;
    responseStatus = 0;
    contentType.clear();
    succeeded = false;
    tooSlow = false;

    const bool secure = boost::algorithm::istarts_with(url, "https://");
    const bool plain = boost::algorithm::istarts_with(url, "http:/");
    Poco::URI uri(secure || plain ? url : "http://" + url);
    Log().buildLog("web", eLogDebug, "Request URI: ", WithoutPassword(uri.toString()));

    // Credentials in the URL go to its own host only, also after redirects.
    std::string user;
    std::string password;
    if (!uri.getUserInfo().empty())
        Poco::Net::HTTPCredentials::extractCredentials(uri, user, password);
    const std::string credentialsHost = uri.getHost();

    try
    {
        Poco::Net::HTTPResponse response;
        for (int hop = 0;; ++hop)
        {
            response.clear();
            if (!Request(uri, Poco::icompare(uri.getHost(), credentialsHost) == 0 ? user : "", password, response))
                return *this;
            if (!Redirect::IsRedirect(response.getStatus()))
                break;

            Poco::URI next;
            std::string refusal;
            if (hop == Redirect::kMaxHops)
                refusal = "more than " + std::to_string(Redirect::kMaxHops) + " redirects";
            else
                Redirect::NextHop(uri, response.get("Location", ""), next, refusal);
            if (!refusal.empty())
            {
                Log().buildLog("web", eLogError, "Redirect from ", WithoutPassword(uri.toString()), " refused: ",
                               refusal);
                responseStream = nullptr;  // the redirect's own body is never read
                responseStatus = response.getStatus();
                return *this;
            }
            Log().buildLog("web", eLogInfo, "Redirect (", response.getStatus(), ") to ", next.toString());
            uri = next;
        }

        contentLength = response.getContentLength64();
        responseStatus = response.getStatus();
        contentType = response.getContentType();
        succeeded = responseStatus == Poco::Net::HTTPResponse::HTTP_OK ||
                    responseStatus == Poco::Net::HTTPResponse::HTTP_PARTIAL_CONTENT;
        // A body that does not begin where it was asked for must not be appended there.
        if (responseStatus == Poco::Net::HTTPResponse::HTTP_OK)
            start = 0;
        else if (responseStatus == Poco::Net::HTTPResponse::HTTP_PARTIAL_CONTENT && !TakeRangeStart(response))
        {
            succeeded = false;
            result = Failed;
        }

        if (responseStatus == Poco::Net::HTTPResponse::HTTP_REQUESTED_RANGE_NOT_SATISFIABLE)
        {
            const std::string range = response.get("Content-Range");  // absent: caught below
            const std::size_t slash = range.rfind('/');
            if (slash != std::string::npos)
            {
                std::int64_t fullSize = 0;
                if (ReadUnsigned(range.substr(slash + 1), fullSize))
                {
                    contentLength = fullSize - start;
                    succeeded = contentLength == 0;  // asked from exactly the end: nothing left
                }
                else
                {
                    Log().buildLog("web", eLogError, "Bad response header: Content-Range: ", range);
                    result = Failed;
                }
            }
        }
        progress = ProgressOf(position);
        windowStart = std::chrono::steady_clock::now();
        windowBytes = 0;
    }
    catch (const std::exception& error)
    {
        const auto* poco = dynamic_cast<const Poco::Exception*>(&error);
        Log().buildLog("web", eLogError, "Error connecting to ", WithoutPassword(url), ": ",
                       poco ? poco->displayText() : error.what());
        succeeded = false;
        ResetSession();
        result = ConnectionFailed;
    }
    if (!succeeded)
        responseStream = nullptr;  // nothing of this answer is read
    return *this;
}

bool HttpClient::HasBytesToRead()
{
    if (responseStream == nullptr)
        return false;
    // Without a Content-Length (-1) the body runs until the server ends it.
    const bool unmeasured = contentLength < 0;
    if (unmeasured ? responseStream->eof() : bytesRead >= contentLength)
    {
        // A 416 answer's own body is never read, so its connection is not kept.
        sessionReusable = !unmeasured && bytesRead == contentLength &&
                          responseStatus != Poco::Net::HTTPResponse::HTTP_REQUESTED_RANGE_NOT_SATISFIABLE;
        result = Finished;
        responseStream = nullptr;
        return false;
    }
    if (tooSlow)
        Log().buildLog("web", eLogWarning, "Transfer too slow: under ", lowSpeedLimit, " bytes/s for ",
                       lowSpeedWindow.count(), " ms");
    else if (responseStream->good())
        return true;
    // Cut off, failed, or closed by the server (cleanly or not) before the announced end.
    ResetSession();
    result = unmeasured || position < GetTotalLenght() ? Interrupted : Failed;
    return false;
}

std::int64_t HttpClient::Read(std::ostream& out)
{
    if (responseStream == nullptr)
        return 0;
    auto& connection = dynamic_cast<IPendingInput&>(*session);
    const char* chunk = buffer;
    std::streamsize count = 0;
    if (contentLength >= 0 && responseStream->rdbuf()->in_avail() <= 0)
    {
        // A measured body comes straight off the connection into the inbox, in receives of up to
        // its size, and goes out from there in chunks: receiving chunk by chunk would cost a
        // system call or more for each. Never past the body's end, which begins the next answer
        // on a kept connection. Failures and an early close are marked on the body stream, where
        // a read through it would have left them.
        const std::int64_t unreceived = contentLength - bytesRead - static_cast<std::int64_t>(inboxEnd - inboxAt);
        if (inboxAt == inboxEnd && unreceived > 0)
        {
            inboxAt = 0;
            inboxEnd = 0;
            try
            {
                inboxEnd = static_cast<std::size_t>(connection.ReadRaw(
                    inbox.data(), static_cast<int>(std::min<std::int64_t>(inbox.size(), unreceived))));
                if (inboxEnd == 0)
                    responseStream->setstate(std::ios::eofbit | std::ios::failbit);
            }
            catch (const Poco::Exception&)
            {
                responseStream->setstate(std::ios::badbit);
            }
        }
        chunk = inbox.data() + inboxAt;
        count = static_cast<std::streamsize>(std::min(sizeof(buffer), inboxEnd - inboxAt));
        inboxAt += static_cast<std::size_t>(count);
    }
    else
    {
        // peek waits for the first byte, at most the time-out; readsome takes what the stream
        // holds, and more is taken only while it has already arrived.
        while (count < static_cast<std::streamsize>(sizeof(buffer)) && (count == 0 || connection.HasBytesWaiting()) &&
               responseStream->peek() != std::char_traits<char>::eof())
            count += responseStream->readsome(buffer + count, static_cast<std::streamsize>(sizeof(buffer)) - count);
    }
    if (count > 0)
    {
        out.write(chunk, count);
        // The stream's position is asked once per answer: asking flushes a file stream's buffer.
        if (bytesRead == 0)
            outputBase = static_cast<std::int64_t>(out.tellp()) - count;
        position = out ? outputBase + bytesRead + count : -1;
        progress = ProgressOf(position);
        bytesRead += count;
    }
    if (responseStream->bad())
        session->reset();

    const auto now = std::chrono::steady_clock::now();
    if (now - windowStart >= lowSpeedWindow)
    {
        // Compared as bytes per millisecond times a thousand, to stay in integers.
        tooSlow = (bytesRead - windowBytes) * 1000 < lowSpeedLimit * lowSpeedWindow.count();
        windowStart = now;
        windowBytes = bytesRead;
    }
    return count;
}

}  // namespace Toravex::UpdateManager
