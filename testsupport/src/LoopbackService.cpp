/*
 * Runs a resources service over two subfolders of its own temporary folder, releases/ and files/.
 * Tests fill those folders with plain file writes.
 */
#include "testsupport/LoopbackService.h"

#include <boost/filesystem/operations.hpp>

namespace Toravex::Testing {

LoopbackService::LoopbackService(Poco::Net::Context::Ptr tls, unsigned short port, const std::string& signKey)
{
    // Both folders are made before the service is built, so it gets paths that exist even when no
    // test adds a file.
    boost::filesystem::create_directories(mDir / "releases");
    boost::filesystem::create_directories(mDir / "files");
    DevService::ResourcesService::Settings settings;
    settings.releases = mDir / "releases";
    settings.files = mDir / "files";
    settings.tls = std::move(tls);
    settings.port = port;
    settings.signKey = signKey;
    mService = std::make_unique<DevService::ResourcesService>(settings);
}

std::string LoopbackService::Host() const
{
    return "127.0.0.1:" + std::to_string(mService->Port());
}

std::string LoopbackService::Url(const std::string& path) const
{
    return mService->BaseUrl() + path;
}

std::string LoopbackService::AddFile(const std::string& name, const std::string& content)
{
    WriteFile(mDir / "files" / name, content);
    return Url("/files/" + name);
}

void LoopbackService::AddRelease(const std::string& sku, const std::string& description)
{
    // Descriptions are named SKU.json and raw answers SKU.raw.json, so one SKU can hold both side
    // by side.
    WriteFile(mDir / "releases" / (sku + ".json"), description);
}

void LoopbackService::AddRawAnswer(const std::string& sku, const std::string& body)
{
    WriteFile(mDir / "releases" / (sku + ".raw.json"), body);
}

}  // namespace Toravex::Testing
