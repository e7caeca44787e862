#pragma once

#include "basictools/ReleaseStatement.h"
#include "basictools/eventsystem.h"
#include "scanner/Scanner.h"
#include "updatemanager/ProductModel.h"
#include "updatemanager/UpdateManagerEvent.h"

#include <boost/filesystem/path.hpp>

#include <map>
#include <set>
#include <string>

namespace Toravex::UpdateManager {

// Keeps one record per product and moves each through its UpdateStatus: refreshes records from
// the scanner and the resources web service, starts and stops downloads, hands installations
// to the install thread and collects them, and reports changes to listeners.
//
// Owns no thread and takes no lock: every operation, event delivery included, runs on the
// caller's thread (the GUI thread). Updates query the service synchronously and block it.
// Records never move in memory while they exist: the install thread works on a pointer to the
// Installer inside one.
class UpdateManager : public EventSource<ProductListChangedEvent>,
                      public EventSource<ProductChangedEvent>,
                      public EventSource<DownloadProgressEvent>
{
public:
    using EventSource<ProductListChangedEvent>::AddListener;
    using EventSource<ProductChangedEvent>::AddListener;
    using EventSource<DownloadProgressEvent>::AddListener;
    using EventSource<ProductListChangedEvent>::RemoveListener;
    using EventSource<ProductChangedEvent>::RemoveListener;
    using EventSource<DownloadProgressEvent>::RemoveListener;

    // `resourcesHost` is host[:port] without a scheme; request URLs are it followed by the path.
    UpdateManager(const std::string& scannerDefinitionPath, const std::string& resourcesHost);
    // Ends the install thread first (its jobs point into the records), then the records, whose
    // downloaders stop and end their threads.
    virtual ~UpdateManager();

    void SetAdditionalProducts(const std::set<std::string>& skus);
    void SetOnlineMode(bool online);

    void Create(const std::string& sku, const std::string& localVersion);
    void Create();
    // Full refresh of every scanned and additional product; erases records that are gone.
    void Update();
    void Update(const std::string& sku);
    void Update(std::map<std::string, ProductDescription> descriptions);
    std::map<std::string, ProductDescription> ProcessProductInfo(const std::map<std::string, std::string>& localVersions);

    // Throws std::out_of_range when the SKU has no record.
    const ProductModel& GetProduct(const std::string& sku) const;
    // `index` must be below Count().
    const ProductModel& Product(int index) const;
    std::size_t Count() const;
    const std::map<std::string, ProductModel>& Products() const;

    // Where the download of `url` is stored: the updater's downloads folder (Platform::DownloadsFolder)
    // and the URL's last path element.
    boost::filesystem::path GetOutputFileFromUrl(const std::string& url) const;
    void LogData() const;

    // One pass of the status machine over all records.
    void ProcessState();
    // Collects at most one finished installation.
    void ProcessCompletedInstallers();
    void LaunchDownload();
    bool LaunchDownload(const std::string& sku, bool force);
    bool StopDownload(const std::string& sku, bool wait);
    // Stops the download and deletes the file and its confirm file.
    bool CancelDownload(const std::string& sku);
    bool IsDownloading(const std::string& sku);
    bool LaunchInstall(const std::string& sku, bool silent);

protected:
    // The SKU's record, or null. For managers built on this one, such as test doubles that
    // script a product's status.
    ProductModel* FindProduct(const std::string& sku);

private:
    // Creates the downloads folder if need be and hands the job to the product's downloader:
    // DownloadInProgress and true, or DownloadError and false when the folder cannot be made.
    bool StartDownload(ProductModel& product);
    // Sets the product's status from the versions and the files, then OsNotSupported when the
    // release is newer (whatever the files) and excludes this system.
    void RefreshStatus(ProductModel& product);
    // What the product's release statement must say, from what this updater knows: the SKU it
    // was started for, the release's version, this platform, the installer's file name, and the
    // digests the description announces. The file's size and sha256 are filled in by whoever
    // has verified the file.
    static ReleaseStatement ExpectedRelease(const ProductModel& product);
    // One product's step of ProcessState from status `old`; false when the pass skips the
    // change check for it.
    bool Advance(ProductModel& product, UpdateStatus old);

    Scanner mScanner;
    std::string mResourcesHost;
    std::map<std::string, ProductModel> mProducts;
    std::set<std::string> mAdditionalProducts;
    bool mOnlineMode = true;
};

}  // namespace Toravex::UpdateManager
