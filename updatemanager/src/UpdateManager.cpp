/*
 * Keeps one ProductModel per SKU, built from the scanner's local versions plus SKUs added on
 * request. In online mode it fills in release descriptions fetched from the resources host. Update
 * merges the descriptions into the records, points each installer at its download file and works
 * out its status. ProcessState is called over and over and moves each record along, from download
 * progress through to install. ProcessCompletedInstallers takes finished jobs from the
 * InstallThread singleton, then rescans the product. The user actions launch, stop and cancel
 * downloads and start installs by setting statuses that those polling calls then carry out.
 */
#include "updatemanager/UpdateManager.h"

#include "basictools/CTiming.h"
#include "basictools/logger/CLog.h"
#include "download/HttpClient.h"
#include "install/Check.h"
#include "install/InstallThread.h"
#include "platform/Folders.h"
#include "platform/OsVersion.h"
#include "resources/HttpResourceClient.h"
#include "resources/ProductDescriptionFactory.h"
#include "resources/ProductResources.h"

#include <Poco/URI.h>
#include <boost/filesystem/operations.hpp>

#include <iterator>

namespace fs = boost::filesystem;

namespace Toravex::UpdateManager {

namespace {

// The text after the URL's last "/" (the whole URL when it has none).
std::string FileNameOf(const std::string& url)
{
    const std::size_t slash = url.rfind('/');
    return slash == std::string::npos ? url : url.substr(slash + 1);
}

// A download named "", "." or ".." would be the downloads folder or its parent, which a
// cancelled download then deletes; a NUL would cut the name short at the system's door, and a
// "/" would lead out of the folder. Names ending in ".lock" belong to the updaters' locks there.
bool HasUsableFileName(const std::string& url)
{
    const std::string name = FileNameOf(url);
    const std::string lock = ".lock";
    // True when the name ends in ".lock", such as "x.lock".
    const bool lockName = name.size() >= lock.size() && name.compare(name.size() - lock.size(), lock.size(), lock) == 0;
    return !name.empty() && name != "." && name != ".." && !lockName &&
           name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

// A stub record (the service gave no release) has no download file: its file path would be the
// downloads folder itself.
bool HasDownloadFile(const ProductModel& product)
{
    return !product.installer.GetDownloadURL().empty();
}

// A feed published as a static tree names its files from the root of wherever it is served.
std::string ResolveRootRelative(const std::string& answerUrl, const std::string& link)
{
    // Only a link starting with a single '/' is resolved. Full URLs, protocol-relative "//" links,
    // relative links and an empty link are returned unchanged.
    if (link.empty() || link[0] != '/' || (link.size() > 1 && link[1] == '/'))
        return link;
    try
    {
        Poco::URI uri(answerUrl.find("://") == std::string::npos ? "http://" + answerUrl : answerUrl);
        uri.resolve(link);
        return uri.toString();
    }
    catch (const Poco::Exception&)
    {
        // If the URL cannot be parsed, the link is kept as it came.
        return link;
    }
}

// The product's seed for delta downloads: the zchunk form of its installed release. Empty for a
// SKU that cannot be a file name.
fs::path SeedOf(const std::string& sku)
{
    // A leading '.' rules out ".", ".." and hidden names all at once.
    if (sku.empty() || sku[0] == '.' || sku.find_first_of(std::string("/\0", 2)) != std::string::npos)
        return {};
    return fs::path(Platform::CacheFolder()) / "seeds" / (sku + ".zck");
}

// After an installation, the release's zchunk form replaces the product's seed.
void KeepSeed(const ProductModel& product)
{
    const fs::path seed = SeedOf(product.description.sku);
    // The seed is kept only when the release has a zchunk URL, the SKU gives a seed path, and a
    // downloader exists to do the copying.
    if (!product.description.zchunk.empty() && !seed.empty() && product.downloader)
        product.downloader->KeepDeltaCandidate(product.installer.GetFile().string(), seed);
}

}  // namespace

UpdateManager::UpdateManager(const std::string& scannerDefinitionPath, const std::string& resourcesHost)
    : mScanner(scannerDefinitionPath), mResourcesHost(resourcesHost)
{
    Log().buildLog("update_manager", eLogInfo, " Initialize UpdateManager");
    if (Check::ReleaseKey().empty())
        Log().buildLog("update_manager", eLogWarning,
                       "This build has no release key: releases are installed without a signature check");
}

UpdateManager::~UpdateManager()
{
    Log().buildLog("update_manager", eLogInfo, " Terminate UpdateManager");
    // Scheduled jobs point into the records: the install thread ends before they go.
    CSingleton<InstallThread>::destroyInstance();
}

void UpdateManager::SetAdditionalProducts(const std::set<std::string>& skus)
{
    // Assigning the member to itself is skipped.
    if (&skus != &mAdditionalProducts)
        mAdditionalProducts = skus;
}

void UpdateManager::SetOnlineMode(bool online)
{
    mOnlineMode = online;
}

void UpdateManager::Create(const std::string& sku, const std::string& localVersion)
{
    // Only this SKU is described and merged; other records are left as they are and none is
    // removed.
    Update(ProcessProductInfo({{sku, localVersion}}));
}

void UpdateManager::Create()
{
    Update();
}

void UpdateManager::Update()
{
    Log().buildLog("update_manager", eLogInfo, "Create update manager data");
    // emplace never overwrites, so a scanned version wins over "not_installed" for a SKU that is
    // also in the additional list.
    std::map<std::string, std::string> localVersions = mScanner.Scan();
    for (const std::string& sku : mAdditionalProducts)
        localVersions.emplace(sku, "not_installed");
    const auto descriptions = ProcessProductInfo(localVersions);
    // Every SKU given to ProcessProductInfo comes back at least as a stub. So only records that
    // are neither scanned nor additional are dropped. erase returns the next iterator, which keeps
    // the loop valid.
    for (auto record = mProducts.begin(); record != mProducts.end();)
        record = descriptions.count(record->first) ? std::next(record) : mProducts.erase(record);
    Update(descriptions);
}

void UpdateManager::Update(const std::string& sku)
{
    // Scan returns an empty pair when the product is not found. Then only an additional SKU is
    // described, and an empty map still goes through Update, which logs and signals that the list
    // changed.
    const auto [foundSku, version] = mScanner.Scan(sku);
    std::map<std::string, std::string> localVersions;
    if (!foundSku.empty())
        localVersions[foundSku] = version;
    else if (mAdditionalProducts.count(sku))
        localVersions[sku] = "not_installed";
    Update(ProcessProductInfo(localVersions));
}

std::map<std::string, ProductDescription> UpdateManager::ProcessProductInfo(
    const std::map<std::string, std::string>& localVersions)
{
    CTiming timing("ProcessProductInfo", true);
    Log().buildLog("update_manager", eLogInfo, " Getting descriptions for all products");

    // Stubs come first, so every SKU keeps a record even when offline, after a failed request, or
    // after the loop breaks.
    std::map<std::string, ProductDescription> descriptions;
    for (const auto& [sku, localVersion] : localVersions)
    {
        ProductDescription stub;
        stub.sku = sku;
        stub.localVersion = localVersion;
        descriptions[sku] = stub;
    }
    if (!mOnlineMode)
        return descriptions;

    HttpResourceClient client;  // one session for the whole pass
    for (const auto& [sku, localVersion] : localVersions)
    {
        const std::string url =
            mResourcesHost + ProductResources::CreatePath(sku, Platform::ResourcesPlatformName(), "latest");
        boost::property_tree::ptree answer;
        bool received = false;
        try
        {
            received = client.Get(url, answer, {});
        }
        catch (const std::exception& error)  // a URL that does not parse, say from an odd SKU
        {
            Log().buildLog("update_manager", eLogError, " Could not get product information for ", sku, ": ",
                           error.what());
            continue;
        }

        if (received)
        {
            const ProductResources resources(answer);
            if (!resources.IsValidResources())
            {
                Log().buildLog("update_manager", eLogWarning, " Could not get product information for ", sku,
                               ": invalid resource data");
                continue;
            }
            ProductDescription description;
            // Both links are resolved before the file-name check, so a root-relative permalink is
            // judged by its resolved form.
            const bool created =
                ProductDescriptionFactory().Create(sku, localVersion, resources.GetProductProperties(), description);
            description.permalink = ResolveRootRelative(url, description.permalink);
            description.zchunk = ResolveRootRelative(url, description.zchunk);
            // If this check fails, the stub stays in place of the rejected description.
            if (created && HasUsableFileName(description.permalink))
                descriptions[sku] = description;
            else
                Log().buildLog("update_manager", eLogWarning, " Could not get product information for ", sku,
                               ": invalid description data");
        }
        else if (client.GetResult() == HttpClient::ConnectionFailed)
        {
            Log().buildLog("update_manager", eLogError, " Could not connect to resources server.");
            // A connection failure ends the pass: the SKUs not yet asked about keep their stubs.
            break;
        }
        else
            Log().buildLog("update_manager", eLogError, " Could not get product information for ", sku,
                           ": invalid response (no response or invalid json format");
    }
    return descriptions;
}

// Builds what the release should be: SKU, version, platform, the download's file name (not its
// full path) and the expected digests. The download and the install are both checked against this.
ReleaseStatement UpdateManager::ExpectedRelease(const ProductModel& product)
{
    ReleaseStatement release;
    release.sku = product.description.sku;
    release.version = product.description.version;
    release.platform = Platform::ResourcesPlatformName();
    release.file = product.installer.GetFile().filename().string();
    release.sha256 = product.description.sha256;
    release.packageSha256 = product.description.packageSha256;
    release.zchunkHeaderSha256 = product.description.zchunkHeaderSha256;
    return release;
}

void UpdateManager::RefreshStatus(ProductModel& product)
{
    Installer& installer = product.installer;
    try
    {
        // ComputeStatus can throw while examining the download; the record is then marked
        // DownloadError and the OS check is skipped.
        installer.ComputeStatus(product.description.localVersion, product.description.version);
    }
    catch (const std::exception& error)
    {
        Log().buildLog("update_manager", eLogError, "Could not examine the download of ", product.description.sku,
                       ": ", error.what());
        installer.SetStatus(DownloadError);
        return;
    }
    // Only a warning: an older release reported as UpToDate keeps that status.
    if (installer.GetStatus() == UpToDate &&
        ProductDescription::StringVersionToInt(product.description.version) <
            ProductDescription::StringVersionToInt(product.description.localVersion))
        Log().buildLog("update_manager", eLogWarning, "Release ", product.description.version, " of ",
                       product.description.sku, " is older than the installed ", product.description.localVersion,
                       ": not an update");
    // Whatever an earlier run left in the downloads folder, a newer release that this system
    // cannot run is neither downloaded nor installed.
    const UpdateStatus status = installer.GetStatus();
    // "Newer" means any status except Unknown, UpToDate and DownloadInProgress. For example,
    // UpdateNeeded or InstallerAvailable become OsNotSupported on a system outside the limits.
    const bool newer = status != Unknown && status != UpToDate && status != DownloadInProgress;
    if (newer && !product.description.IsOsSupported())
        installer.SetStatus(OsNotSupported);
}

void UpdateManager::Update(std::map<std::string, ProductDescription> descriptions)
{
    for (const auto& entry : descriptions)
    {
        const ProductDescription& description = entry.second;
        const std::string sku = description.sku;
        const auto record = mProducts.find(sku);
        if (record != mProducts.end())
        {
            ProductModel& product = record->second;
            product.description = description;
            const UpdateStatus status = product.installer.GetStatus();
            // While a download or install is running, the installer keeps its URL and file even
            // though the description has already been replaced. Advance picks up the change once
            // the download completes.
            const bool busy = status == DownloadInProgress || status == DownloadPaused || status == InstallerStart ||
                              status == InstallInProgress;
            if (description.permalink != product.installer.GetDownloadURL() && !busy)
                product.installer.SetURLAndFile(description.permalink, GetOutputFileFromUrl(description.permalink));
            RefreshStatus(product);
            continue;
        }

        // A new record starts as Unknown, and RefreshStatus then works out its real status. Only
        // new records send ProductChangedEvent here; existing ones are covered by the list event
        // at the end.
        ProductModel product(description);
        product.installer = Installer(description.permalink, GetOutputFileFromUrl(description.permalink), Unknown);
        RefreshStatus(product);
        mProducts.emplace(sku, product);
        EventSource<ProductChangedEvent>::Notify(ProductChangedEvent{sku});
    }
    LogData();
    EventSource<ProductListChangedEvent>::Notify(ProductListChangedEvent{});
}

const ProductModel& UpdateManager::GetProduct(const std::string& sku) const
{
    // at throws std::out_of_range for a SKU that has no record.
    return mProducts.at(sku);
}

const ProductModel& UpdateManager::Product(int index) const
{
    // Counts in map order, which is SKUs sorted; the index must be below Count().
    return std::next(mProducts.begin(), index)->second;
}

ProductModel* UpdateManager::FindProduct(const std::string& sku)
{
    const auto record = mProducts.find(sku);
    return record == mProducts.end() ? nullptr : &record->second;
}

std::size_t UpdateManager::Count() const
{
    return mProducts.size();
}

const std::map<std::string, ProductModel>& UpdateManager::Products() const
{
    return mProducts;
}

fs::path UpdateManager::GetOutputFileFromUrl(const std::string& url) const
{
    // For example, a permalink ending in "/Demo.pkg" maps to "Demo.pkg" in the downloads folder. A
    // stub's empty URL maps to the folder itself.
    return fs::path(Platform::DownloadsFolder()) / FileNameOf(url);
}

void UpdateManager::LogData() const
{
    const ELogLevel* level = Log().GetCategoryLevel("update_manager");
    // Logs only when the category is set to exactly debug.
    if (level == nullptr || *level != eLogDebug)
        return;
    Log().buildLog("update_manager", eLogDebug, "  Local computed data:");
    for (const auto& [sku, product] : mProducts)
    {
        const ProductDescription& d = product.description;
        Log().buildLog("update_manager", eLogDebug, "Data for ", d.name, ":", "\n  URL:            ",
                       HttpClient::WithoutPassword(d.permalink),
                       "\n  SKU:            ", d.sku, "\n  Local version:  ", d.localVersion,
                       "\n  Latest Version: ", d.version, "\n  Installer File: ", product.installer.GetFile().string(),
                       "\n  Status:         ", ToString(product.installer.GetStatus()));
    }
}

void UpdateManager::ProcessState()
{
    // A status change is logged and notified only when Advance returns true. An exception sets
    // DownloadError and keeps `check` true, so that failure is announced.
    for (auto& [sku, product] : mProducts)
    {
        const UpdateStatus old = product.installer.GetStatus();
        bool check = true;
        try
        {
            check = Advance(product, old);
        }
        catch (const std::exception& error)  // the confirm file could not be written, say
        {
            Log().buildLog("update_manager", eLogError, "Could not process ", sku, ": ", error.what());
            product.installer.SetStatus(DownloadError);
        }
        const UpdateStatus now = product.installer.GetStatus();
        if (check && now != old)
        {
            Log().buildLog("update_manager", eLogInfo, "State for product ", product.description.name, sku,
                           " switch from ", ToString(old), " to ", ToString(now));
            EventSource<ProductChangedEvent>::Notify(ProductChangedEvent{sku});
        }
    }
}

bool UpdateManager::Advance(ProductModel& product, UpdateStatus old)
{
    Installer& installer = product.installer;
    const std::string sku = product.description.sku;
    switch (old)
    {
        case DownloadInProgress:
        {
            // Without a downloader, a record in DownloadInProgress stays there silently.
            if (!product.downloader)
                return false;
            // The downloader's state as a number: 3 also means stopped.
            switch (static_cast<int>(product.downloader->state.load()))
            {
                case Idle:
                    break;
                case Downloading:
                    EventSource<DownloadProgressEvent>::Notify(
                        DownloadProgressEvent{sku, product.downloader->progress, false});
                    break;
                case Stopped:
                case 3:
                    installer.SetStatus(DownloadPaused);
                    break;
                case Completed:
                    // The downloader's digests: the GUI thread never reads the file.
                    installer.ConfirmDownload(product.downloader->checksum, product.downloader->sha256);
                    installer.SetStatus(InstallerAvailable);
                    EventSource<DownloadProgressEvent>::Notify(DownloadProgressEvent{sku, 100, true});
                    // If a newer permalink arrived while the download was busy, the SKU is
                    // described again now that the installer can be moved to the new URL. This
                    // call runs inside the ProcessState loop.
                    if (product.description.permalink != installer.GetDownloadURL())
                        Update(sku);
                    break;
                case Failed:
                    installer.SetStatus(DownloadError);
                    break;
                default:
                    // An unknown downloader state stops this round from announcing any change.
                    return false;
            }
            return true;
        }
        case DownloadPaused:
        case InstallerAvailable:
            // Both statuses are worked out again from what is on disk, such as a partial download
            // or a complete one.
            installer.ComputeStatus(product.description.localVersion, product.description.version);
            return true;
        case InstallerStart:
            // The status moves to InstallInProgress before the job starts, so the next poll does
            // not start it a second time.
            installer.SetStatus(InstallInProgress);
            installer.StartInstall();
            return true;
        case InstallComplete:
            // Before the listeners hear of it: the window quits then, maybe before the job is collected.
            KeepSeed(product);
            EventSource<ProductChangedEvent>::Notify(ProductChangedEvent{sku});
            return true;
        case Unknown:
        case UpToDate:
        case UpdateNeeded:
        case DownloadError:
        case InstallInProgress:
        case Error:
            return true;
        case OsNotSupported:
        default:
            // OsNotSupported and unknown values report no change, so nothing is announced for
            // them.
            return false;
    }
}

void UpdateManager::ProcessCompletedInstallers()
{
    // At most one finished job is handled per call.
    InstallThread* installThread = CSingleton<InstallThread>::getInstance();
    if (!installThread->HasOutputCommand())
        return;
    Installer* job = installThread->PopOutputCommand();
    if (job == nullptr)
        return;

    for (auto& [sku, product] : mProducts)
    {
        // The job is matched to its record by the installer's file path.
        if (product.installer.GetFile() != job->GetFile())
            continue;
        Log().buildLog("update_manager", eLogInfo, "Installation of ", product.description.name,
                       job->GetFile().string(), " complete with status ", ToString(job->GetStatus()));
        if (job->GetStatus() == InstallComplete)
            KeepSeed(product);
        const std::string found = sku;  // Update may replace the record's description
        EventSource<ProductChangedEvent>::Notify(ProductChangedEvent{found});
        // Rescans the product so that its local version reflects the install.
        Update(found);
        return;
    }
    // Reached only when no record's installer has the job's file.
    Log().buildLog("update_manager", eLogError, " Could not find product information for ", job->GetFile().string(),
                   " to process completed installer");
}

bool UpdateManager::StartDownload(ProductModel& product)
{
    const Installer& installer = product.installer;
    // The folder is the parent of the download file, which is the downloads folder from
    // GetOutputFileFromUrl.
    const std::string folder = installer.GetFile().parent_path().string();
    std::string error;
    if (!Platform::CreatePrivateFolder(folder, error))
    {
        Log().buildLog("update_manager", eLogError, "Could not create the downloads folder ", folder, " for ",
                       product.description.sku, ": ", error);
        product.installer.SetStatus(DownloadError);
        return false;
    }
    // The starting position lets a paused download go on from where it stopped. The seed path is
    // passed for delta downloads; it is empty for SKUs that cannot be file names.
    product.downloader->StartDownload({installer.GetDownloadURL(), installer.GetFile().string(),
                                       product.description.checksum,
                                       static_cast<std::int64_t>(product.description.size),
                                       installer.GetStartingPosition(), ExpectedRelease(product),
                                       product.description.signature, product.description.zchunk,
                                       product.description.zchunkHeaderSha256,
                                       SeedOf(product.description.sku).string()});
    // From here on, ProcessState follows the downloader's state.
    product.installer.SetStatus(DownloadInProgress);
    return true;
}

void UpdateManager::LaunchDownload()
{
    for (auto& [sku, product] : mProducts)
    {
        const UpdateStatus status = product.installer.GetStatus();
        // Starts every pending or paused download. A finished download is only marked
        // InstallerStart here; ProcessState starts the install on its next pass.
        if (status == UpdateNeeded || status == DownloadPaused)
            StartDownload(product);
        else if (status == InstallerAvailable)
            product.installer.SetStatus(InstallerStart);
    }
}

bool UpdateManager::LaunchDownload(const std::string& sku, bool force)
{
    const auto record = mProducts.find(sku);
    if (record == mProducts.end())
    {
        Log().buildLog("update_manager", eLogError, "Could not find product info for ", sku, " while launching download");
        return false;
    }
    ProductModel& product = record->second;
    const std::string& name = product.description.name;
    try
    {
        // The status is worked out again before deciding, so a stale status is not trusted.
        product.installer.ComputeStatus(product.description.localVersion, product.description.version);
        UpdateStatus status = product.installer.GetStatus();
        // A stub record, one with no release, has nothing to download.
        if (!HasDownloadFile(product))
        {
            Log().buildLog("update_manager", eLogWarning, " Attempt to launch download for ", name, " (", sku,
                           ") but there is no installer to download");
            return false;
        }
        if (force)
        {
            // A forced launch stops and waits, deletes the partial file and its confirm file, and
            // then downloads again whatever the status is.
            CancelDownload(sku);
            status = product.installer.GetStatus();
        }
        if (force || status == UpdateNeeded || status == DownloadPaused)
        {
            Log().buildLog("update_manager", eLogInfo, " Launch download for ", name, " (", sku, ")");
            return StartDownload(product);
        }
        Log().buildLog("update_manager", eLogWarning, " Attempt to launch download for ", name, " (", sku,
                       ") but status is ", ToString(status));
    }
    catch (const std::exception& error)
    {
        Log().buildLog("update_manager", eLogError, "Could not launch the download of ", sku, ": ", error.what());
        product.installer.SetStatus(DownloadError);
    }
    return false;
}

bool UpdateManager::StopDownload(const std::string& sku, bool wait)
{
    const auto record = mProducts.find(sku);
    if (record == mProducts.end())
    {
        Log().buildLog("update_manager", eLogError, "Could not find product info for ", sku, " while stopping download");
        return false;
    }
    Log().buildLog("update_manager", eLogInfo, "Stop download for ", record->second.description.name, " (", sku, ")");
    // `wait` is passed on to the downloader.
    record->second.downloader->StopDownload(wait);
    return true;
}

bool UpdateManager::CancelDownload(const std::string& sku)
{
    if (!StopDownload(sku, true))
        return false;
    ProductModel& product = mProducts.at(sku);
    // A stub's file path would be the downloads folder itself, so nothing is removed for it. The
    // confirm file is removed only if the download file came off without an error.
    if (HasDownloadFile(product))
    {
        boost::system::error_code error;
        fs::remove(product.installer.GetFile(), error);
        if (!error)
            fs::remove(product.installer.GetConfirmFile(), error);
        if (error)
            return false;
    }
    // After the files are gone, the status goes back to what the versions alone call for.
    product.installer.ComputeStatus(product.description.localVersion, product.description.version);
    return true;
}

bool UpdateManager::IsDownloading(const std::string& sku)
{
    const auto record = mProducts.find(sku);
    // False for an unknown SKU or a record without a downloader.
    return record != mProducts.end() && record->second.downloader &&
           record->second.downloader->state == Downloading;
}

bool UpdateManager::LaunchInstall(const std::string& sku, bool silent)
{
    const auto record = mProducts.find(sku);
    if (record == mProducts.end())
    {
        Log().buildLog("update_manager", eLogWarning, "Could not find product info for ", sku, " while launching install");
        return false;
    }
    ProductModel& product = record->second;
    const std::string& name = product.description.name;
    // Only a completed download can be installed.
    if (product.installer.GetStatus() != InstallerAvailable)
    {
        Log().buildLog("update_manager", eLogWarning, "Attempt to launch installer for ", name, " (", sku,
                       ") but installer is not available.");
        return false;
    }
    Log().buildLog("update_manager", eLogInfo, "Launch download for ", name, " (", sku, ")");
    product.installer.SetSilent(silent);
    // The install is checked against the same expected release and signature as the download.
    product.installer.SetRelease(ExpectedRelease(product), product.description.signature);
    // Only the status is set here; Advance in the next ProcessState call moves it to
    // InstallInProgress and starts the job.
    product.installer.SetStatus(InstallerStart);
    return true;
}

}  // namespace Toravex::UpdateManager
