#include "LocalhostTls.h"
#include "download/HttpClient.h"
#include "testsupport/LogCapture.h"
#include "testsupport/LoopbackService.h"

#include <Poco/Net/RejectCertificateHandler.h>
#include <Poco/URI.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <sstream>

using namespace Toravex::UpdateManager;
using namespace Toravex::Testing;
using testing::HasSubstr;

namespace {

const std::string kBody = PatternContent(1000);

struct Transfer
{
    bool setup;
    int result;
    std::string body;
    std::int64_t total;
};

// One request through the client's full calling order, the body collected in memory.
Transfer Fetch(HttpClient& client, const std::string& url, std::int64_t from = 0, std::string body = "")
{
    std::ostringstream out;
    out << body;
    client.StartingAt(from).Setup(url);
    Transfer transfer{client.HasSetupSucceeded(), HttpClient::None, "", client.GetTotalLenght()};
    if (transfer.setup)
        while (client.HasBytesToRead())
            client.Read(out);
    transfer.result = client.GetResult();
    transfer.body = out.str();
    return transfer;
}

class HttpClientTest : public testing::Test
{
protected:
    HttpClientTest() { mUrl = mService.AddFile("f.bin", kBody); }

    LoopbackService mService;
    std::string mUrl;
};

}  // namespace

TEST_F(HttpClientTest, AnswersAndTheirResults)
{
    const std::string host = mService.Host();
    struct Case
    {
        const char* what;
        std::string url;
        std::int64_t from;
        bool setup;
        int result;
        std::string body;
        std::optional<std::int64_t> total;
        std::string range;  // the Range header the server saw
    };
    const std::vector<Case> cases = {
        {"no scheme", host + "/files/f.bin", 0, true, HttpClient::Finished, kBody, 1000, ""},
        {"scheme in capitals", "HTTP://" + host + "/files/f.bin", 0, true, HttpClient::Finished, kBody, 1000, ""},
        {"resume with 206", mUrl, 1000 - 500, true, HttpClient::Finished, kBody.substr(500), 1000, "bytes=500-"},
        {"416 at the exact end", mUrl, 1000, true, HttpClient::Finished, "", 1000, "bytes=1000-"},
        {"416 before the end", mUrl + "?status=416&crange=bytes%20*/1000", 900, false, HttpClient::None, "", 1000,
         "bytes=900-"},
        {"416 with an unreadable total", mUrl + "?status=416&crange=bytes%20*/*", 900, false, HttpClient::Failed, "",
         900, "bytes=900-"},
        {"416 without Content-Range", mUrl + "?status=416", 900, false, HttpClient::ConnectionFailed, "", 900, ""},
        {"404", mService.Url("/files/missing.bin"), 0, false, HttpClient::None, "", std::nullopt, ""},
        {"no Content-Length", mUrl + "?nolength=1", 0, true, HttpClient::Finished, kBody, -1, ""},
        {"no Content-Length, dropped halfway", mUrl + "?nolength=1&drop=500", 0, true, HttpClient::Interrupted,
         kBody.substr(0, 500), -1, ""},
        {"clean close halfway", mUrl + "?close=500", 0, true, HttpClient::Interrupted, kBody.substr(0, 500), 1000, ""},
        {"206 from byte 0 for a resume", mUrl + "?rangefrom=0", 500, true, HttpClient::Finished, kBody, 1000,
         "bytes=500-"},
        {"206 from another offset", mUrl + "?rangefrom=200", 500, true, HttpClient::Finished, kBody.substr(200), 1000,
         "bytes=500-"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        HttpClient client;
        mService->ClearRequests();
        const Transfer transfer = Fetch(client, c.url, c.from);
        EXPECT_EQ(transfer.setup, c.setup);
        EXPECT_EQ(transfer.result, c.result);
        EXPECT_EQ(transfer.body, c.body);
        if (c.result != HttpClient::ConnectionFailed)
        {
            if (c.total)
            {
                EXPECT_EQ(transfer.total, *c.total);
            }
            ASSERT_EQ(mService->Requests().size(), 1u);
            EXPECT_EQ(mService->Requests()[0].Header("Range"), c.range);
        }
    }
}

TEST_F(HttpClientTest, FollowsRedirects)
{
    // `target` behind `hops` redirects of the given status, each from /files/f.bin.
    const auto via = [this](std::string target, int hops, const std::string& status = "") {
        for (int i = 0; i < hops; ++i)
        {
            std::string encoded;
            Poco::URI::encode(target, "?&=#+%", encoded);
            target = mUrl + "?redirect=" + encoded + (status.empty() ? "" : "&status=" + status);
        }
        return target;
    };
    const std::string port = std::to_string(mService->Port());
    const std::string withCredentials = "http://user:pw@127.0.0.1:" + port + "/files/f.bin";
    struct Case
    {
        const char* what;
        std::string url;
        std::int64_t from;
        int result;
        std::string body;
        std::string authorized;  // per request the server saw: 'A' with Authorization, '-' without
    };
    const int refused = HttpClient::None;
    const int done = HttpClient::Finished;
    const std::vector<Case> cases = {
        {"301", via(mUrl, 1, "301"), 0, done, kBody, "--"},
        {"302", via(mUrl, 1), 0, done, kBody, "--"},
        {"303", via(mUrl, 1, "303"), 0, done, kBody, "--"},
        {"307", via(mUrl, 1, "307"), 0, done, kBody, "--"},
        {"308, resuming", via(mUrl, 1, "308"), 600, done, kBody.substr(600), "--"},
        {"relative path", via("f.bin", 1), 0, done, kBody, "--"},
        {"absolute path", via("/files/f.bin", 1), 0, done, kBody, "--"},
        {"five hops, resuming", via(mUrl, 5), 100, done, kBody.substr(100), "------"},
        {"six hops", via(mUrl, 6), 0, refused, "", "------"},
        {"no Location", mUrl + "?status=302", 0, refused, "", "-"},
        {"to another scheme", via("ftp://127.0.0.1/f.bin", 1), 0, refused, "", "-"},
        {"credentials, same host", via(withCredentials, 1), 0, done, kBody, "--"},
        {"credentials kept on their host", "http://user:pw@127.0.0.1:" + port + "/files/f.bin?redirect=f.bin", 0,
         done, kBody, "AA"},
        {"credentials not sent to another host",
         "http://user:pw@127.0.0.1:" + port + "/files/f.bin?redirect=http://localhost:" + port + "/files/f.bin", 0,
         done, kBody, "A-"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        HttpClient client;
        mService->ClearRequests();
        const Transfer transfer = Fetch(client, c.url, c.from);
        EXPECT_EQ(transfer.setup, c.result == done);
        EXPECT_EQ(transfer.result, c.result);
        EXPECT_EQ(transfer.body, c.body);
        if (c.result == done)
        {
            EXPECT_EQ(transfer.total, 1000);
        }
        const auto requests = mService->Requests();
        ASSERT_EQ(requests.size(), c.authorized.size());
        for (std::size_t i = 0; i < requests.size(); ++i)
        {
            EXPECT_EQ(requests[i].Header("Range"), c.from > 0 ? "bytes=" + std::to_string(c.from) + "-" : "") << i;
            EXPECT_EQ(requests[i].Header("Authorization").empty(), c.authorized[i] == '-') << i;
        }
    }
}

TEST_F(HttpClientTest, LogsErrorsButNeverThePassword)
{
    LogCapture log("web=debug");
    HttpClient client;
    const std::string withCredentials = "http://user:s3cret@" + mService.Host() + "/files/f.bin";
    const Transfer authenticated = Fetch(client, withCredentials);
    Fetch(client, mService.Url("/files/missing.bin"));
    Fetch(client, mUrl + "?status=416&crange=bytes%20*/*", 900);
    Fetch(client, "127.0.0.1:1/refused");
    const std::string elsewhere = "http://localhost:" + std::to_string(mService->Port()) + "/files/f.bin";
    Fetch(client, withCredentials + "?redirect=" + elsewhere);
    Fetch(client, mUrl + "?redirect=ftp://host/f.bin");
    const std::string output = log.Finish();

    EXPECT_EQ(authenticated.body, kBody);
    EXPECT_EQ(mService->Requests()[0].Header("Authorization"), "Basic dXNlcjpzM2NyZXQ=");
    EXPECT_THAT(output, HasSubstr("Authenticate with user:***\n"));
    EXPECT_THAT(output, HasSubstr("Request URI: http://user:***@127.0.0.1:"));
    EXPECT_THAT(output, testing::Not(HasSubstr("s3cret")));
    EXPECT_THAT(output, HasSubstr("Response Header: HTTP/1.1 404 Not Found"));
    EXPECT_THAT(output, HasSubstr("|  error | Bad response header: Content-Range: bytes */*\n"));
    EXPECT_THAT(output, HasSubstr("|  error | Error connecting to 127.0.0.1:1/refused: "));
    EXPECT_THAT(output, HasSubstr("|   info | Redirect (302) to " + elsewhere + "\n"));
    EXPECT_THAT(output, HasSubstr("|  error | Redirect from " + mUrl + "?redirect=ftp://host/f.bin refused: scheme ftp "
                                  "is not followed\n"));
}

TEST_F(HttpClientTest, ResumesAnInterruptedBody)
{
    HttpClient client;
    const Transfer first = Fetch(client, mUrl + "?drop=500");
    EXPECT_EQ(first.result, HttpClient::Interrupted);
    EXPECT_LE(first.body.size(), 500u);
    EXPECT_EQ(first.body, kBody.substr(0, first.body.size()));

    // Resume where the partial body ends, appending as a partial file would.
    const Transfer rest = Fetch(client, mUrl, static_cast<std::int64_t>(first.body.size()), first.body);
    EXPECT_EQ(rest.result, HttpClient::Finished);
    EXPECT_EQ(rest.body, kBody);
    EXPECT_EQ(client.GetPosition(), 1000);
    EXPECT_DOUBLE_EQ(client.GetProgress(), 1.0);
}

TEST_F(HttpClientTest, ALargeBodyComesInChunksOfAtMost8192Bytes)
{
    const std::string large = PatternContent(300 * 1024 + 7);
    const std::string url = mService.AddFile("large.bin", large);
    HttpClient client;
    for (int round = 0; round < 2; ++round)  // the second on the kept connection: nothing read past the body
    {
        std::ostringstream out;
        client.StartingAt(0).Setup(url);
        ASSERT_TRUE(client.HasSetupSucceeded());
        std::int64_t largest = 0;
        while (client.HasBytesToRead())
            largest = std::max(largest, client.Read(out));
        EXPECT_EQ(client.GetResult(), HttpClient::Finished);
        EXPECT_LE(largest, 8192);
        EXPECT_EQ(out.str(), large);
    }
    const auto requests = mService->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].client, requests[1].client);
}

TEST_F(HttpClientTest, ATricklingBodyIsCutOffAsResumable)
{
    HttpClient client;
    client.SetLowSpeedLimit(1024, std::chrono::seconds(1));
    const Transfer slow = Fetch(client, mUrl + "?rate=100");  // 10 s for the whole body
    EXPECT_EQ(slow.result, HttpClient::Interrupted);
    EXPECT_GT(slow.body.size(), 0u);  // what arrived was handed over
    EXPECT_LT(slow.body.size(), 1000u);
    EXPECT_EQ(slow.body, kBody.substr(0, slow.body.size()));
}

TEST_F(HttpClientTest, ReusesTheSessionForTheSameHostAndPort)
{
    HttpClient client;
    Fetch(client, mUrl);
    Fetch(client, mUrl);
    Fetch(client, mUrl + "?close=10");                         // a short body ends that connection
    Fetch(client, mUrl);
    Fetch(client, "http://localhost:" + std::to_string(mService->Port()) + "/files/f.bin");  // another host
    const auto requests = mService->Requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0].client, requests[1].client);
    EXPECT_EQ(requests[1].client, requests[2].client);
    EXPECT_NE(requests[2].client, requests[3].client);
    EXPECT_NE(requests[3].client, requests[4].client);

    // A body abandoned halfway is not read into the next answer.
    client.Setup(mUrl);
    std::ostringstream part;
    client.Read(part);
    const Transfer next = Fetch(client, mUrl);
    EXPECT_EQ(next.body, kBody);
}

TEST_F(HttpClientTest, AConnectionLeftUnfitIsNotReused)
{
    const std::string forged = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged";
    std::string encoded;
    Poco::URI::encode(forged, "&=?#", encoded);
    for (const std::string& query : std::vector<std::string>{"?hangup=1", "?hangupnext=1", "?after=" + encoded})
    {
        SCOPED_TRACE(query);
        HttpClient client;
        mService->ClearRequests();
        EXPECT_EQ(Fetch(client, mUrl + query).result, HttpClient::Finished);
        const Transfer next = Fetch(client, mUrl);
        EXPECT_EQ(next.result, HttpClient::Finished);
        EXPECT_EQ(next.body, kBody);
        // The answer came on a fresh connection. A close that reaches the client only after it
        // sent the next request costs one retry, so a third request may show.
        const auto requests = mService->Requests();
        ASSERT_GE(requests.size(), 2u);
        EXPECT_LE(requests.size(), 3u);
        EXPECT_NE(requests.front().client, requests.back().client);
    }
}

TEST(HttpClientTls, VerifiesTheServerCertificateAndItsHostName)
{
    LoopbackService service(LocalhostServerContext());
    service.AddFile("f.bin", kBody);
    const std::string path = ":" + std::to_string(service->Port()) + "/files/f.bin";

    Poco::Net::Context::Params clientParams;
    clientParams.caLocation = TEST_DATA_DIR "/localhost.crt";  // relaxed mode, as Poco's default
    Poco::Net::Context::Ptr trusting = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, clientParams);
    trusting->setInvalidCertificateHandler(new Poco::Net::RejectCertificateHandler(false));

    struct Case
    {
        const char* what;
        Poco::Net::Context::Ptr context;  // null: the system's CA store, which does not know the certificate
        std::string url;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"unknown issuer", nullptr, "HTTPS://localhost" + path, false},
        {"trusted, name matches", trusting, "HTTPS://localhost" + path, true},
        {"trusted, issued for another name", trusting, "https://127.0.0.1" + path, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        HttpClient client(c.context);
        const Transfer transfer = Fetch(client, c.url);
        EXPECT_EQ(transfer.setup, c.accepted);
        EXPECT_EQ(transfer.result, c.accepted ? HttpClient::Finished : HttpClient::ConnectionFailed);
        EXPECT_EQ(transfer.body, c.accepted ? kBody : "");
    }

    // Never from https down to plain http; https to https is followed.
    HttpClient client(trusting);
    const std::string url = "https://localhost" + path;
    LoopbackService plain;
    const std::string plainUrl = plain.AddFile("f.bin", kBody);
    const Transfer downgraded = Fetch(client, url + "?redirect=" + plainUrl);
    EXPECT_FALSE(downgraded.setup);
    EXPECT_EQ(downgraded.result, HttpClient::None);
    EXPECT_TRUE(plain->Requests().empty());
    EXPECT_EQ(Fetch(client, url + "?redirect=/files/f.bin").body, kBody);
}
