#pragma once

#include "basictools/ReleaseStatement.h"
#include "updatemanager/UpdateStatus.h"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/path.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace Toravex::UpdateManager {

// One product's installer job: the download URL, the file the download writes and the
// installation reads, the resume offset, the product's status, and the installation progress.
//
// Kept by value in the update manager's product record. While the job is scheduled on the
// install thread, that thread writes `status` and `progress` while the GUI thread reads them
// (both atomic); `url`, `file` and `silent` must not change until the job has been collected.
class Installer
{
public:
    static const char* kConfirmExtension;  // ".confirm", appended to the file's full name

    Installer();
    // Computes the status from the two versions and the files on disk.
    Installer(const std::string& url, const boost::filesystem::path& file, UpdateStatus status,
              const std::string& installedVersion, const std::string& latestVersion);
    Installer(const std::string& url, const boost::filesystem::path& file, UpdateStatus status);
    Installer(const Installer& other);
    Installer& operator=(const Installer& other);
    virtual ~Installer();

    std::string GetDownloadURL() const { return url; }
    boost::filesystem::path GetFile() const { return file; }
    boost::filesystem::path GetConfirmFile() const;
    std::int64_t GetStartingPosition() const { return startingPosition; }
    UpdateStatus GetStatus() const { return status.load(); }
    double GetProgress() const { return progress.load(); }
    void SetSilent(bool value) { silent = value; }
    void SetStatus(UpdateStatus value) { status.store(value); }
    void SetURLAndFile(const std::string& newUrl, const boost::filesystem::path& newFile);

    // Decides how far the update has come: Unknown, UpToDate, UpdateNeeded, DownloadPaused (with
    // the resume offset) or InstallerAvailable; leaves DownloadInProgress alone. GUI thread.
    void ComputeStatus(const std::string& installedVersion, const std::string& latestVersion);

    // Writes the confirm file for a verified download: "size", "checksum" (MD5) and, when releases
    // are signed (Check::ReleaseKey), "sha256". An empty digest is computed here, which reads the
    // whole file: callers on the GUI thread pass the downloader's digests.
    // Throws the JSON writer's error when the file cannot be written.
    void ConfirmDownload(const std::string& checksum, const std::string& sha256 = "");

    // Schedules the job on the install thread.
    void StartInstall();
    void ExitInstall();

    // The installation steps; install thread only. Mounts a ".dmg" `file` on a mount point it
    // reserves, installs the first "pkg" file at the top of its volume (any other `file` is itself
    // the package), unmounts it. Opened for the user (not silent), the volume stays mounted and
    // reserved until the process ends. An image that cannot be mounted is only ever opened for
    // the user, never installed silently. Leaves progress at -1 and status InstallComplete,
    // UpdateNeeded (no `file`) or Error, for any failure or exception.
    void Run();

    // True when `image` is now mounted at `mountPoint`, which must not exist yet and whose
    // folder must have room for the image's files.
    static bool MountVolume(const boost::filesystem::path& image, const boost::filesystem::path& mountPoint);
    // Unmounts by force; the outcome is only logged.
    static void UnmountVolume(const boost::filesystem::path& mountPoint);
    // Full path of the first regular file directly in `directory`, in listing order, whose text
    // after its last "." is `extension` (case included); empty when there is none.
    std::string FindFileWithExtension(const boost::filesystem::path& directory, const std::string& extension);
    // Installs `package`: silently through the privileged helper, else by opening it for the user
    // (its folder when no application takes the file). True when that was carried out: for the
    // user, once the desktop has the file or its folder.
    bool OpenInstaller(const std::string& package, bool silent);
    // True while the privileged helper has a request of this job, which may wait for the user's
    // password; any thread may ask.
    bool IsPrivilegedRequestPending() const { return privilegedRequestPending.load(); }

    // The release this job installs, as its maker signed it: the statement without the file's
    // size and sha256 (the confirm file records them once the download is verified), and the
    // base64 signature. Set before the job is scheduled; the privileged helper checks both.
    void SetRelease(const ReleaseStatement& statement, const std::string& signature);
    // The statement with the confirmed size and sha256 filled in; incomplete when those are
    // missing. Reads the confirm file.
    ReleaseStatement ConfirmedRelease() const;

    // Has the privileged helper run `command` (the package installer's command line) with
    // administrator rights; true exactly when the helper answered "ok". Sends the release's
    // statement and signature with it; with signed releases, a job without a complete statement
    // is not sent at all. Blocks the install thread for the authorization prompt and the
    // installation.
    bool ExecuteWithPriviledges(const std::string& command);

    // Test seam: replaces ExecuteWithPriviledges in OpenInstaller. An empty function restores it.
    // Not synchronised with the install thread; set it while no job runs.
    static void SetPrivilegedRunner(std::function<bool(const std::string&)> runner);

private:
    static void LogBundlePackages(const boost::filesystem::path& volume);

    std::string url;
    boost::filesystem::path file;
    std::int64_t startingPosition = 0;  // bytes of `file` a resumed download keeps
    std::atomic<UpdateStatus> status{Error};
    bool silent = false;
    std::atomic<double> progress{-1.0};  // -1: progress not known
    ReleaseStatement release;
    std::string releaseSignature;
    std::atomic<bool> privilegedRequestPending{false};  // not copied: a copy has no request
};

// Tells whether a directory entry is a regular file (links followed) whose path's text after its
// last "." equals `extension` exactly. Logs its verdict.
struct HasExtensionPredicate
{
    explicit HasExtensionPredicate(std::string extension) : extension(std::move(extension)) {}
    bool operator()(const boost::filesystem::directory_entry& entry) const;

    std::string extension;  // without its dot
};

}  // namespace Toravex::UpdateManager
