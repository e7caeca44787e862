/*
 * Starts a resources service on loopback through the LoopbackService helper, fills its release and
 * file folders, and checks what it answers using the updater's own HttpClient. The cases cover the
 * release route and the files route with paths that try to leave their folders, per-file fault
 * sequences and outages, the bounded log of requests, the program's refusal of bad ports, and the
 * signing of published releases with a freshly generated key. Every request goes through Get,
 * which turns one URL into a status and a body.
 */
#include "basictools/CDigest.h"
#include "basictools/ReleaseStatement.h"
#include "basictools/signature.h"
#include "download/HttpClient.h"
#include "testsupport/LoopbackService.h"

#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <sstream>
#include <thread>

using namespace Toravex;
using namespace Toravex::Testing;
using Toravex::UpdateManager::HttpClient;

namespace {

struct Answer
{
    int status;
    std::string body;
};

// Reads the whole body into a string. When setup fails nothing is read and the body stays empty,
// so callers also check the status the client reports.
Answer Get(const std::string& url)
{
    HttpClient client;
    std::ostringstream out;
    client.Setup(url);
    if (client.HasSetupSucceeded())
        while (client.HasBytesToRead())
            client.Read(out);
    return {client.GetResponseStatus(), out.str()};
}

}  // namespace

TEST(ResourcesService, ServesReleasesAndFilesInsideItsFolders)
{
    LoopbackService service;
    // "{base}" in the release is replaced by the service's own URL, which is why the expected body
    // splices in BaseUrl(). The answer wraps the one release object in a list with total 1.
    service.AddRelease("ABC", R"({"product_sku": "ABC", "permalink": "{base}/files/a.dmg"})");
    service.AddFile("a.dmg", "data");
    TempDir outside;
    WriteFile(outside / "secret", "secret");
    // A link inside the files folder that points outside it must be refused just like a ".." path;
    // the last status below checks this.
    boost::filesystem::create_symlink(outside / "secret", service.FilesFolder() / "link");

    const Answer answer = Get(service.Url("/api/resources/soft/ABC/linux/latest"));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"total": 1, "resources": [{"product_sku": "ABC", "permalink": ")" + service->BaseUrl() +
                               R"(/files/a.dmg"}]})" "\n");

    // Release paths with an unknown SKU, a word other than latest, or ".." get 404. Files paths
    // that would leave the folder, whether plain, percent-encoded or through a symlink, get 403,
    // and a missing file inside the folder gets 404.
    const std::vector<std::pair<std::string, int>> statuses = {
        {"/api/resources/soft/XYZ/linux/latest", 404},
        {"/api/resources/soft/ABC/linux/oldest", 404},
        {"/api/resources/soft/../linux/latest", 404},
        {"/files/a.dmg", 200},
        {"/files/nothing", 404},
        {"/files/../releases/ABC.json", 403},
        {"/files/%2e%2e/releases/ABC.json", 403},
        {"/files/link", 403},
    };
    for (const auto& [path, status] : statuses)
        EXPECT_EQ(Get(service.Url(path)).status, status) << path;
    EXPECT_EQ(Get(service.Url("/files/a.dmg")).body, "data");
}

TEST(ResourcesService, FaultSequencesAndFailingReleases)
{
    LoopbackService service;
    service.AddRelease("ABC", R"({"product_sku": "ABC"})");
    service.AddFile("a.dmg", "data");
    Toravex::DevService::Fault notFound;
    notFound.status = 404;
    Toravex::DevService::Fault unavailable;
    unavailable.status = 503;
    // Trace: the sequence gives 404 to the first request. Its default Fault, which does nothing,
    // lets the second through with 200. Once the sequence is used up, every later request falls
    // back to the file's own 503.
    service->SetFault("a.dmg", unavailable);
    service->SetFaultSequence("a.dmg", {notFound, {}});
    // One fault per request in order, then the file's own fault.
    for (const int status : {404, 200, 503, 503})
        EXPECT_EQ(Get(service.Url("/files/a.dmg")).status, status);

    // A drop that begins an outage: every request fails alike until it is over, then the
    // sequence goes on where it was.
    Toravex::DevService::Fault outage;
    // dropAfter 2 cuts the 4-byte "data" after "da". outageMs 400 then starts an outage during
    // which the next requests end with no body.
    outage.dropAfter = 2;
    outage.outageMs = 400;
    service->ClearFaults();
    service->SetFaultSequence("a.dmg", {outage, notFound});
    EXPECT_EQ(Get(service.Url("/files/a.dmg")).body, "da");
    EXPECT_EQ(Get(service.Url("/files/a.dmg")).body, "");
    EXPECT_EQ(Get(service.Url("/files/a.dmg?drop=-1")).body, "") << "a request's own parameters do not end it";
    // 500 ms outlasts the 400 ms outage with some margin. The sequence then resumes at its second
    // entry, notFound. After that, with the file fault cleared, the full body comes back.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(Get(service.Url("/files/a.dmg")).status, 404);
    EXPECT_EQ(Get(service.Url("/files/a.dmg")).body, "data");

    // SetReleaseStatus forces the answer for one SKU. ClearFaults removes it as well as the file
    // faults, as the two 200s show.
    service->SetReleaseStatus("ABC", 500);
    EXPECT_EQ(Get(service.Url("/api/resources/soft/ABC/linux/latest")).status, 500);
    service->ClearFaults();
    EXPECT_EQ(Get(service.Url("/api/resources/soft/ABC/linux/latest")).status, 200);
    EXPECT_EQ(Get(service.Url("/files/a.dmg")).status, 200);
}

TEST(ResourcesService, KeepsOnlyTheLatestRequests)
{
    TempDir dir;
    boost::filesystem::create_directories(dir / "files");
    Toravex::DevService::ResourcesService::Settings settings;
    settings.releases = dir / "releases";
    settings.files = dir / "files";
    // Only the newest 3 requests are kept, oldest first: requests for n0 to n4 leave n2, n3 and
    // n4. None of these files exist, so the statuses do not matter here.
    settings.keptRequests = 3;
    Toravex::DevService::ResourcesService service(settings);

    for (int i = 0; i < 5; ++i)
        Get(service.BaseUrl() + "/files/n" + std::to_string(i));
    const auto requests = service.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests.front().uri, "/files/n2");
    EXPECT_EQ(requests.back().uri, "/files/n4");
}

TEST(ResourcesService, RefusesAPortThatIsNotOne)
{
    TempDir dir;
    // Each value goes to the real program as one argument, the empty one included, so it reaches
    // the port check rather than the missing-value check. The exit status must be 2 and the error
    // text must match exactly.
    for (const std::string port : {"", "http", "-1", "+80", "65536", "99999999999", "80x", "8 0", "0x50"})
    {
        Poco::Pipe errors;
        Poco::ProcessHandle process = Poco::Process::launch(
            RESOURCES_SERVICE_PROGRAM, {"--releases", dir.Path().string(), "--files", dir.Path().string(), "--port", port},
            nullptr, nullptr, &errors);
        Poco::PipeInputStream stream(errors);
        const std::string text(std::istreambuf_iterator<char>(stream), {});
        EXPECT_EQ(process.wait(), 2) << port;
        EXPECT_EQ(text, "resources-service: --port needs a number from 0 to 65535, not '" + port + "' (see --help)\n");
    }
    // Leading zeros are read as decimal, so "08765" gives 8765. The port starts at 1 so that an
    // accepted "0" is seen to be written.
    const std::vector<std::pair<std::string, unsigned short>> ports = {{"0", 0}, {"65535", 65535}, {"08765", 8765}};
    for (const auto& [text, value] : ports)
    {
        unsigned short port = 1;
        EXPECT_TRUE(Toravex::DevService::ResourcesService::ParsePort(text, port)) << text;
        EXPECT_EQ(port, value);
    }
}

TEST(ResourcesService, SignsTheFilesItPublishes)
{
    const signature::KeyPair keys = signature::GenerateKeyPair();
    // Passing a PEM private key makes the service sign the releases it publishes.
    LoopbackService service(nullptr, 0, keys.privatePem);
    const std::string content = PatternContent(20000);
    service.AddFile("a.pkg", content);
    service.AddFile("b.dmg", "not an image");
    service.AddRelease("ABC", R"({"product_sku": "ABC", "version": "1.2", "permalink": "{base}/files/a.pkg", )"
                              R"("size": 20000})");
    service.AddRelease("NOIMAGE", R"({"product_sku": "NOIMAGE", "version": "1", "permalink": "{base}/files/b.dmg"})");
    service.AddRelease("ELSEWHERE", R"({"product_sku": "ELSEWHERE", "permalink": "http://example.invalid/a.dmg"})");
    service.AddRelease("MISSING", R"({"product_sku": "MISSING", "permalink": "{base}/files/none.dmg"})");
    // The digest of a.pkg's bytes is computed here independently, and it is what each answer must
    // carry.
    CDigest digest(true);
    digest.Update(content.data(), content.size());
    digest.Finish();

    // Both answers must carry the digests and a signature that verifies.
    for (int ask = 0; ask < 2; ++ask)  // the second signature is the kept one
    {
        boost::property_tree::ptree answer;
        std::istringstream body(Get(service.Url("/api/resources/soft/ABC/linux/latest")).body);
        boost::property_tree::read_json(body, answer);
        const auto& release = answer.get_child("resources").front().second;
        EXPECT_EQ(release.get<std::string>("size"), "20000");
        EXPECT_EQ(release.get<std::string>("sha256"), digest.Sha256Hex());
        EXPECT_EQ(release.get<std::string>("package_sha256"), digest.Sha256Hex());  // a package is its own
        // The statement is rebuilt from the request, with platform "linux" taken from the URL, and
        // from the file. Since a.pkg is not an image, its package digest is its own digest. The
        // signature must verify against the public key over the statement's text.
        const ReleaseStatement statement{"ABC",  "1.2", "linux", "a.pkg", 20000, digest.Sha256Hex(),
                                         digest.Sha256Hex(), ""};
        EXPECT_TRUE(signature::Verify(keys.publicBase64, statement.Text(), release.get<std::string>("signature")));
    }
    // What the service does not hold, or cannot describe, goes out unsigned.
    for (const std::string sku : {"ELSEWHERE", "MISSING", "NOIMAGE"})
    {
        const Answer answer = Get(service.Url("/api/resources/soft/" + sku + "/linux/latest"));
        EXPECT_EQ(answer.status, 200) << sku;
        EXPECT_EQ(answer.body.find("signature"), std::string::npos) << sku;
    }
    // A key that cannot be used for signing makes construction throw.
    EXPECT_THROW(LoopbackService(nullptr, 0, "not a key"), std::runtime_error);
}
