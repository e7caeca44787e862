#pragma once

#include "updatemanager/UpdateStatus.h"

#include <boost/filesystem/path.hpp>

#include <atomic>
#include <cstdint>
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

    // The installation steps; install thread only. Leaves progress at -1.
    void Run();

    // Has the privileged helper run `command` (the package installer's command line) with
    // administrator rights; true exactly when the helper answered "ok". Blocks the install
    // thread for the authorization prompt and the installation. Uses none of the job's state.
    bool ExecuteWithPriviledges(const std::string& command);

private:
    std::string url;
    boost::filesystem::path file;
    std::int64_t startingPosition = 0;  // bytes of `file` a resumed download keeps
    std::atomic<UpdateStatus> status{Error};
    bool silent = false;
    std::atomic<double> progress{-1.0};  // -1: progress not known
};

}  // namespace Toravex::UpdateManager
