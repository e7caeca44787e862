#include "download/HttpClient.h"

#include "basictools/logger/CLog.h"

#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPCredentials.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Net/RejectCertificateHandler.h>
#include <Poco/URI.h>
#include <boost/algorithm/string/predicate.hpp>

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
        session = std::make_unique<Poco::Net::HTTPSClientSession>(tlsContext);
    }
    else
        session = std::make_unique<Poco::Net::HTTPClientSession>();
    session->setTimeout(Poco::Timespan(kTimeoutSeconds, 0));
    session->setKeepAlive(true);  // one connection serves consecutive requests to one host
    sessionSecure = secure;
}

void HttpClient::PrepareSession(bool secure, const std::string& host, unsigned short port)
{
    if (secure != sessionSecure)
        MakeSession(secure);
    else if (session->getHost() == host && session->getPort() == port && sessionReusable)
        return;

    // A new peer, or an unread rest of the previous body that would garble the next answer.
    session->reset();
    session->setHost(host);
    session->setPort(port);
}

double HttpClient::ProgressOf(std::int64_t at) const
{
    const std::int64_t total = GetTotalLenght();
    return total == 0 ? 0.0 : static_cast<double>(at) / static_cast<double>(total);
}

HttpClient& HttpClient::Setup(const std::string& url)
{
    result = None;
    progress = 0.0;
    bytesRead = 0;
    responseStatus = 0;
    succeeded = false;

    const bool secure = boost::algorithm::istarts_with(url, "https://");
    const bool plain = boost::algorithm::istarts_with(url, "http:/");
    const Poco::URI uri(secure || plain ? url : "http://" + url);
    Log().buildLog("web", eLogDebug, "Request URI: ", WithoutPassword(uri.toString()));

    try
    {
        PrepareSession(secure, uri.getHost(), uri.getPort());
        responseStream = nullptr;

        std::string target = uri.getPathAndQuery();
        if (target.empty())
            target = "/";
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, target, Poco::Net::HTTPMessage::HTTP_1_1);

        if (!uri.getUserInfo().empty())
        {
            std::string user;
            std::string password;
            Poco::Net::HTTPCredentials::extractCredentials(uri, user, password);
            Log().buildLog("web", eLogDebug, "Authenticate with ", user, ":***");
            Poco::Net::HTTPBasicCredentials(user, password).authenticate(request);
        }
        if (start > 0)
            request.set("Range", "bytes=" + std::to_string(start.load()) + "-");

        session->sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::istream& body = session->receiveResponse(response);
        responseStream = &body;
        sessionReusable = false;
        if (body.fail())
        {
            ResetSession();
            result = ConnectionFailed;
            return *this;
        }

        const ELogLevel* webLevel = Log().GetCategoryLevel("web");
        if (webLevel != nullptr && *webLevel == eLogDebug)
        {
            std::ostringstream head;
            response.write(head);
            Log().buildLog("web", eLogDebug, "Response Header: ", head.str());
        }

        contentLength = response.getContentLength64();
        responseStatus = response.getStatus();
        succeeded = responseStatus == Poco::Net::HTTPResponse::HTTP_OK ||
                    responseStatus == Poco::Net::HTTPResponse::HTTP_PARTIAL_CONTENT;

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
    if (responseStream->eof() || bytesRead >= contentLength)
    {
        // Only a body read to its announced end leaves the connection fit for the next request:
        // a body cut short means the server closed it, and a 416 answer's own body is never read.
        sessionReusable = contentLength >= 0 && bytesRead >= contentLength &&
                          responseStatus != Poco::Net::HTTPResponse::HTTP_REQUESTED_RANGE_NOT_SATISFIABLE;
        result = Finished;
        responseStream = nullptr;
        return false;
    }
    if (responseStream->good())
        return true;
    ResetSession();
    result = position < GetTotalLenght() ? Interrupted : Failed;
    return false;
}

std::int64_t HttpClient::Read(std::ostream& out)
{
    if (responseStream == nullptr)
        return 0;
    responseStream->read(buffer, sizeof(buffer));
    const std::int64_t count = responseStream->gcount();
    if (count > 0)
    {
        out.write(buffer, count);
        position = static_cast<std::int64_t>(out.tellp());
        progress = ProgressOf(position);
        bytesRead += count;
    }
    if (responseStream->bad())
        session->reset();
    return count;
}

}  // namespace Toravex::UpdateManager
