/*
 * Follows one product's installer file from download to installation. On the GUI thread,
 * ComputeStatus compares the installed and latest versions, then looks at the file and the
 * ".confirm" file that ConfirmDownload writes after a verified download. From these it chooses
 * between a fresh download, a resume at the file's current size, or an installer ready to run.
 * StartInstall hands this job's address to the install thread, whose Run mounts a disk image if
 * needed, finds the flat package and installs it through the privileged helper or the desktop.
 * ConfirmedRelease adds the confirm file's size and sha256 to the statement set by SetRelease.
 */
#include "install/Installer.h"

#include "basictools/CDigest.h"
#include "basictools/logger/CLog.h"
#include "install/Check.h"
#include "install/InstallThread.h"
#include "platform/DiskImage.h"
#include "platform/Folders.h"
#include "updatemanager/ProductDescription.h"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;

namespace Toravex::UpdateManager {

const char* Installer::kConfirmExtension = ".confirm";

namespace {

const char* const kDiskImageExtension = ".dmg";  // compared with case
const char* const kPackageExtension = "pkg";
constexpr std::uintmax_t kMaxConfirmBytes = 4096;

std::function<bool(const std::string&)> sPrivilegedRunner;  // empty: ExecuteWithPriviledges

}  // namespace

Installer::Installer() = default;

// The members are set before ComputeStatus runs, because it needs `file` for the confirm file's
// path and `status` to spot a running download.
Installer::Installer(const std::string& url, const fs::path& file, UpdateStatus status,
                     const std::string& installedVersion, const std::string& latestVersion)
    : url(url), file(file), status(status)
{
    ComputeStatus(installedVersion, latestVersion);
}

// Delegates to the full constructor with both versions empty; a DownloadInProgress status still
// passes through unchanged.
Installer::Installer(const std::string& url, const fs::path& file, UpdateStatus status)
    : Installer(url, file, status, "", "")
{
}

// The atomics are copied by loading their current values.
Installer::Installer(const Installer& other)
    : url(other.url),
      file(other.file),
      startingPosition(other.startingPosition),
      status(other.status.load()),
      silent(other.silent),
      progress(other.progress.load()),
      release(other.release),
      releaseSignature(other.releaseSignature)
{
}

Installer& Installer::operator=(const Installer& other)
{
    url = other.url;
    file = other.file;
    startingPosition = other.startingPosition;
    status.store(other.status.load());
    silent = other.silent;
    progress.store(other.progress.load());
    release = other.release;
    releaseSignature = other.releaseSignature;
    return *this;
}

Installer::~Installer() = default;

fs::path Installer::GetConfirmFile() const
{
    return fs::path(file.string() + kConfirmExtension);
}

void Installer::SetURLAndFile(const std::string& newUrl, const fs::path& newFile)
{
    url = newUrl;
    file = newFile;
}

void Installer::ComputeStatus(const std::string& installedVersion, const std::string& latestVersion)
{
    // Reset first, so every outcome except DownloadPaused leaves an offset of 0, including the
    // early return for a running download.
    startingPosition = 0;
    if (status.load() == DownloadInProgress)
        return;  // the running download owns the file

    const std::uint64_t installed = ProductDescription::StringVersionToInt(installedVersion);
    const std::uint64_t latest = ProductDescription::StringVersionToInt(latestVersion);
    // When the latest version cannot be read there is nothing to compare, so the status is Unknown
    // whatever is installed.
    if (latest == 0)
    {
        status = Unknown;
        return;
    }
    // Example: installed "2.0" with latest "2.0", or an installed version newer than the release,
    // gives UpToDate before any file is examined.
    if (installed >= latest)
    {
        status = UpToDate;
        return;
    }

    const fs::path confirmFile = GetConfirmFile();
    bool fileExists = false;
    bool confirmExists = false;
    try
    {
        // exists throws when it cannot read a status, and the flags then stay false. A failure on
        // the file gives UpdateNeeded; a failure on the confirm file only skips to the resume
        // path.
        fileExists = fs::exists(file);
        confirmExists = fs::exists(confirmFile);
    }
    catch (const fs::filesystem_error& error)
    {
        Log().buildLog("update_manager", eLogWarning, "Failed to check file existence. (", error.what(), ")");
    }

    if (!fileExists)
    {
        status = UpdateNeeded;
        return;
    }

    if (confirmExists)
    {
        // ComputeSize gives 0 for a missing or unreadable file, and a size of 0 never confirms
        // below.
        const std::int64_t size = Check::ComputeSize(file);
        pt::ptree confirmation;
        try
        {
            // Ours holds three short members. A large one is not ours, and a deeply nested one
            // would overflow the JSON reader's stack.
            if (fs::file_size(confirmFile) > kMaxConfirmBytes)
                throw std::runtime_error("larger than " + std::to_string(kMaxConfirmBytes) + " bytes");
            pt::read_json(confirmFile.string(), confirmation);
        }
        catch (const std::exception& error)  // not JSON, or not readable (a folder in its place, say)
        {
            Log().buildLog("update_manager", eLogError, "Error reading confirm file ", confirmFile.string(), "(",
                           error.what(), ")");
        }
        // A confirm file that was too large, unreadable or not JSON leaves the tree empty, so
        // recordedSize is 0 and the file cannot confirm.
        const std::int64_t recordedSize = confirmation.get<std::int64_t>("size", 0);
        // With signed releases only a confirm file that records the verified SHA-256 counts;
        // one from an unsigned build sends the file through the downloader's checks again.
        const bool trusted = Check::ReleaseKey().empty() || IsSha256Hex(confirmation.get<std::string>("sha256", ""));
        // Example: a 10-byte installer whose confirm file records size 10 is InstallerAvailable
        // when releases are unsigned. With a release key it also needs a hexadecimal sha256;
        // otherwise the confirm file is removed and the download resumes at byte 10.
        if (size != 0 && size == recordedSize && trusted)
        {
            status = InstallerAvailable;
            return;
        }
        if (!trusted)
            Log().buildLog("update_manager", eLogWarning, "Confirm file ", confirmFile.string(),
                           " records no sha256 and is not trusted");

        // Deleting through an error code means a failed removal is only logged, and the status
        // still comes from the size check below.
        boost::system::error_code removeError;
        fs::remove(confirmFile, removeError);
        if (removeError)
            Log().buildLog("update_manager", eLogError, "Failed to remove ", confirmFile.string(), "(",
                           removeError.message(), ")");
    }

    // An existing `file` whose size cannot be read (a folder in its place, say) is an error of
    // this product, not of the whole program.
    boost::system::error_code sizeError;
    const auto size = fs::file_size(file, sizeError);
    if (sizeError)
    {
        Log().buildLog("update_manager", eLogError, "Cannot read the size of ", file.string(), "(",
                       sizeError.message(), ")");
        status = Error;
        return;
    }
    // The next download keeps the bytes already on disk and continues from this offset.
    startingPosition = static_cast<std::int64_t>(size);
    status = DownloadPaused;
}

void Installer::ConfirmDownload(const std::string& checksum, const std::string& sha256)
{
    // A missing file records size 0, which ComputeStatus never accepts.
    const std::int64_t size = Check::ComputeSize(file);
    pt::ptree confirmation;
    confirmation.put("size", size);
    confirmation.put("checksum", checksum.empty() ? Check::ComputeChecksum(file) : checksum);
    // sha256 is written only while a release key is set, which matches the trusted test in
    // ComputeStatus.
    if (!Check::ReleaseKey().empty())
    {
        std::string recorded = sha256;
        if (recorded.empty())
        {
            CDigest digest(true);
            digest.UpdateFromFile(file.string());
            digest.Finish();
            recorded = digest.Sha256Hex();
        }
        confirmation.put("sha256", recorded);
    }
    // Written only after every digest is known; a write failure throws to the caller.
    pt::write_json(GetConfirmFile().string(), confirmation);
}

void Installer::SetRelease(const ReleaseStatement& statement, const std::string& signature)
{
    release = statement;
    releaseSignature = signature;
}

ReleaseStatement Installer::ConfirmedRelease() const
{
    // Starts from the statement SetRelease stored and replaces only its size and sha256.
    ReleaseStatement confirmed = release;
    pt::ptree confirmation;
    try
    {
        pt::read_json(GetConfirmFile().string(), confirmation);
        confirmed.size = confirmation.get<std::int64_t>("size", 0);
        // A confirm file written without a release key has no sha256, which leaves the statement
        // incomplete.
        confirmed.sha256 = confirmation.get<std::string>("sha256", "");
    }
    catch (const std::exception&)  // no confirm file, or not JSON: the statement stays incomplete
    {
        // Both are cleared, so a failed read never passes on a size or digest that no confirm file
        // recorded.
        confirmed.size = 0;
        confirmed.sha256.clear();
    }
    return confirmed;
}

void Installer::StartInstall()
{
    // Only the address is queued, so the install thread then reads and writes this object in
    // place.
    CSingleton<InstallThread>::getInstance()->ScheduleInstall(this);
}

void Installer::ExitInstall()
{
    // Stops the shared worker for every job, not just this one; jobs already queued still run
    // before the join returns.
    CSingleton<InstallThread>::getInstance()->ExitAndJoin();
}

// A signature covers one file's digest: a package in bundle form, a folder, can never be verified.
void Installer::LogBundlePackages(const fs::path& volume)
{
    // The error-code form stops the listing at the first failure instead of throwing out of Run.
    boost::system::error_code error;
    for (fs::directory_iterator it(volume, error), end; !error && it != end; it.increment(error))
    {
        // Run calls this only when no flat package was found, so any match here is a folder named
        // with ".pkg", compared with case.
        if (it->path().extension() == std::string(".") + kPackageExtension && fs::is_directory(it->path()))
            Log().buildLog("install", eLogError, it->path(),
                           " is a package in bundle form (a folder), which a signed release cannot hold");
    }
}

void Installer::Run()
{
    Log().buildLog("install", eLogInfo, "Run ", file.string());
    progress = -1.0;
    std::string mountPoint;
    bool mounted = false;
    try
    {
        // A missing file means the download must be done again. Nothing is reserved yet, so this
        // return skips no cleanup.
        if (!fs::exists(file))
        {
            Log().buildLog("install", eLogError, file, " does not exist");
            status = UpdateNeeded;
            return;
        }

        std::string package = file.string();
        // The comparison is case-sensitive: "release.DMG" is not mounted and is handed on as the
        // package itself.
        if (file.extension() == kDiskImageExtension)
        {
            std::string error;
            // The reservation lasts until ReleaseMountPoint at the end, or until the process ends
            // when the user was given the mounted volume.
            mountPoint = Platform::ReserveMountPoint(error);
            if (mountPoint.empty())
                throw std::runtime_error("no folder to unpack the image into: " + error);
            // After a failed mount `package` still names the image: an interactive run opens the
            // image for the user, and a silent run clears it below.
            mounted = MountVolume(file, mountPoint);
            if (mounted)
            {
                package = FindFileWithExtension(mountPoint, kPackageExtension);
                // An empty result means no flat package lies at the volume's top; with signed
                // releases any bundle-form ones are logged to explain why.
                if (package.empty() && !Check::ReleaseKey().empty())
                    LogBundlePackages(mountPoint);
            }
            else if (silent)
            {
                // The image itself is no package: the helper is never handed it.
                Log().buildLog("install", eLogError, file, " could not be unpacked; nothing is installed");
                package.clear();
            }
            else
                Log().buildLog("install", eLogInfo, mountPoint,
                               " has not been mounted. Opening the dmg so that the user can install anyway.");
        }

        // Short-circuits: an empty or vanished package never reaches OpenInstaller, and either
        // case, or a refusal, ends in Error.
        const bool done = !package.empty() && fs::exists(package) && OpenInstaller(package, silent);
        if (!done)
            Log().buildLog("install", eLogError, "Error during install of ", file.string());
        status = done ? InstallComplete : Error;
        // What the desktop was given stays (tree and lock) until the next run: its installer
        // reads it after this run has ended.
        if (done && !silent && mounted)
            return;
    }
    catch (const std::exception& error)
    {
        Log().buildLog("install", eLogError, "Failed to run installer: ", error.what());
        status = Error;
    }
    // Reached on failure, on silent success and after exceptions. It unmounts only what was
    // mounted, but releases any reservation, even one whose mount failed.
    if (mounted)
        UnmountVolume(mountPoint);
    if (!mountPoint.empty())
        Platform::ReleaseMountPoint(mountPoint);
}

bool Installer::MountVolume(const fs::path& image, const fs::path& mountPoint)
{
    Log().buildLog("install", eLogInfo, "Mounting installer.");
    try
    {
        if (!fs::is_regular_file(image))
        {
            Log().buildLog("install", eLogError, image, " is not a valid file and cannot be mounted");
            return false;
        }
        if (fs::exists(mountPoint))
        {
            Log().buildLog("install", eLogError, "The target directory ", mountPoint, " already exists ");
            return false;
        }
        std::int64_t needed = 0;
        const std::int64_t available = Platform::FreeSpace(mountPoint.parent_path().string());
        // The space check applies only when the unpacked size is known and free space is not
        // negative; otherwise the attach is tried anyway. Example: 500 bytes needed with 400 free
        // refuses the mount.
        if (Platform::UnpackedImageSize(image.string(), needed) && available >= 0 && needed > available)
        {
            Log().buildLog("install", eLogError, "Not enough space to unpack ", image, ": it needs ", needed,
                           " bytes, ", available, " bytes are free in ", mountPoint.parent_path());
            return false;
        }

        Log().buildLog("install", eLogDebug, Platform::AttachCommandText(image.string(), mountPoint.string()));
        const int value = Platform::AttachDiskImage(image.string(), mountPoint.string());
        Log().buildLog("install", eLogDebug, "Returned ", value);
        // A zero exit code alone is not enough: the mount point must also exist afterwards.
        if (value != 0 || !fs::exists(mountPoint))
        {
            Log().buildLog("install", eLogError, "Failed to mount ", mountPoint, " (returned ", value, ")");
            return false;
        }
        Log().buildLog("install", eLogDebug, mountPoint, " has been succesfully mounted.");
        return true;
    }
    catch (const fs::filesystem_error& error)
    {
        Log().buildLog("install", eLogError, "Failed to mount volume for installer: ", error.what());
        return false;
    }
}

void Installer::UnmountVolume(const fs::path& mountPoint)
{
    try
    {
        // A missing mount point means there is nothing to detach; this is only logged.
        if (!fs::exists(mountPoint))
        {
            Log().buildLog("install", eLogError, "Cannot unmount ", mountPoint, " because the directory does not exist");
            return;
        }
        const int value = Platform::DetachDiskImage(mountPoint.string());
        // The detach counts as failed while the mount point still exists, even after a zero exit
        // code; nothing is retried.
        if (value != 0 || fs::exists(mountPoint))
            Log().buildLog("install", eLogError, "Could not unmount ", mountPoint, " (returned ", value, ")");
        else
            Log().buildLog("install", eLogDebug, mountPoint, " unmounted succesfully");
    }
    catch (const fs::filesystem_error& error)
    {
        Log().buildLog("install", eLogError, "Failed to unmount", mountPoint, ": ", error.what());
    }
}

std::string Installer::FindFileWithExtension(const fs::path& directory, const std::string& extension)
{
    try
    {
        if (!fs::exists(directory))
            return {};
        const HasExtensionPredicate hasExtension(extension);
        // The first match in listing order wins, and this listing is not sorted.
        for (const fs::directory_entry& entry : fs::directory_iterator(directory))
        {
            if (hasExtension(entry))
                return entry.path().string();
        }
    }
    catch (const fs::filesystem_error& error)
    {
        Log().buildLog("update_manager", eLogError, "Error when trying to find file with extension ", extension,
                       " in directory ", directory, " : ", error.what());
    }
    return {};
}

bool HasExtensionPredicate::operator()(const fs::directory_entry& entry) const
{
    const std::string path = entry.path().string();
    if (!fs::is_regular_file(entry.path()))
        return false;  // a bundle-form package is a folder and never matches
    // The text after the last dot of the whole path is compared. Example: "/mnt/v/App.pkg" gives
    // "pkg" and matches, "App.PKG" gives "PKG" and does not, and a path with no dot is compared
    // whole.
    const std::size_t dot = path.rfind('.');
    const bool matches = (dot == std::string::npos ? path : path.substr(dot + 1)) == extension;
    Log().buildLog("install", eLogDebug, path, matches ? " has " : " does not have ", " the extension ", extension);
    return matches;
}

bool Installer::OpenInstaller(const std::string& package, bool silent)
{
    Log().buildLog("install", eLogInfo, "Open", silent ? " silent" : "", " installer ", package);
    if (silent)
    {
        // Runs the system package installer with the root volume as its target.
        const std::string command = Platform::PackageInstallerPath() + " -verboseR -target / -pkg " + package;
        // The window reads this to step out of the way of the authorization prompt.
        privilegedRequestPending = true;
        // The flag covers the whole call, which blocks for the password prompt and the
        // installation. A runner set through the seam replaces the helper entirely.
        const bool done = sPrivilegedRunner ? sPrivilegedRunner(command) : ExecuteWithPriviledges(command);
        privilegedRequestPending = false;
        return done;
    }
    // No application may handle the package's type; its folder lets the user pick one.
    const fs::path folder = fs::absolute(package).parent_path();
    // Tries the package first and falls back to its folder; the first zero return from the desktop
    // ends the loop with success.
    for (const fs::path& target : {fs::path(package), folder})
    {
        const int value = Platform::OpenWithDesktop(target.string());
        if (value == 0)
            return true;
        Log().buildLog("install", eLogError, "xdg-open could not open ", target, " (returned ", value, ")");
    }
    return false;
}

void Installer::SetPrivilegedRunner(std::function<bool(const std::string&)> runner)
{
    sPrivilegedRunner = std::move(runner);
}

}  // namespace Toravex::UpdateManager
