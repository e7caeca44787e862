#pragma once

#include "devservice/ResourcesService.h"
#include "testsupport/TempDir.h"

#include <memory>
#include <string>

namespace Toravex::Testing {

// The development resources service on 127.0.0.1 (a free port), over folders of its own.
class LoopbackService
{
public:
    // `port` 0 picks a free one; a `signKey` (PEM) signs the releases.
    explicit LoopbackService(Poco::Net::Context::Ptr tls = nullptr, unsigned short port = 0,
                             const std::string& signKey = "");

    DevService::ResourcesService& operator*() { return *mService; }
    DevService::ResourcesService* operator->() { return mService.get(); }

    // "127.0.0.1:PORT", as the update manager is given its resources host.
    std::string Host() const;
    // BaseUrl() + path.
    std::string Url(const std::string& path) const;

    // The folder served under /files/.
    boost::filesystem::path FilesFolder() const { return mDir / "files"; }

    // An installer file served under /files/NAME; returns its full URL.
    std::string AddFile(const std::string& name, const std::string& content);
    // A release description (one resource object) for the SKU.
    void AddRelease(const std::string& sku, const std::string& description);
    // A whole answer served as it is for the SKU.
    void AddRawAnswer(const std::string& sku, const std::string& body);

private:
    TempDir mDir;
    std::unique_ptr<DevService::ResourcesService> mService;
};

}  // namespace Toravex::Testing
