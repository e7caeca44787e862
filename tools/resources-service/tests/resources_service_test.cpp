#include "download/HttpClient.h"
#include "testsupport/LoopbackService.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <sstream>

using namespace Toravex::Testing;
using Toravex::UpdateManager::HttpClient;

namespace {

struct Answer
{
    int status;
    std::string body;
};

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
    service.AddRelease("ABC", R"({"product_sku": "ABC", "permalink": "{base}/files/a.dmg"})");
    service.AddFile("a.dmg", "data");
    TempDir outside;
    WriteFile(outside / "secret", "secret");
    boost::filesystem::create_symlink(outside / "secret", service.FilesFolder() / "link");

    const Answer answer = Get(service.Url("/api/resources/soft/ABC/linux/latest"));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"total": 1, "resources": [{"product_sku": "ABC", "permalink": ")" + service->BaseUrl() +
                               R"(/files/a.dmg"}]})" "\n");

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
