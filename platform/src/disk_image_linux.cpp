#include "platform/DiskImage.h"

#include "platform/FileLock.h"
#include "platform/Folders.h"
#include "platform/Process.h"

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

namespace fs = boost::filesystem;

namespace Toravex::Platform {
namespace {

const char* const kMountBaseName = "updatemanager";
const char* const kExtractor = "7zz";
// 7-Zip's name for the format whose items all sit in one folder named after the volume.
const char* const kVolumeFolderFormat = "HFS";
const char* const kLockExtension = ".lock";
// mkdtemp's suffix on the private unpacking folder ".NAME.XXXXXX".
constexpr std::size_t kPrivateSuffixLength = 7;
constexpr int kMountPointTries = 100;

std::function<int(const std::string&)> sDetacher;

// The mount points this process holds, by path; their locks end with the process at the latest.
std::mutex sHeldMutex;
std::map<std::string, std::unique_ptr<FileLock>> sHeld;

const char* NonEmptyVariable(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

fs::path VolumesFolder()
{
    return fs::path(CacheFolder()) / "volumes";
}

// The lock that guards the tree `name` in the volumes folder and its private unpacking folders.
std::string LockPath(const fs::path& tree)
{
    return tree.string() + kLockExtension;
}

// The tree whose lock covers the entry `name` of the volumes folder: the name itself, or for a
// private unpacking folder ".NAME.XXXXXX", NAME. Empty for a lock file.
std::string OwnerOf(const std::string& name)
{
    const std::string lock = kLockExtension;
    if (name.size() >= lock.size() && name.compare(name.size() - lock.size(), lock.size(), lock) == 0)
        return {};
    if (name.size() > kPrivateSuffixLength + 1 && name[0] == '.' &&
        name[name.size() - kPrivateSuffixLength] == '.')
        return name.substr(1, name.size() - kPrivateSuffixLength - 1);
    return name;
}

// The private folder that AttachDiskImage unpacks into, beside the mount point; mkdtemp fills in
// the X's.
std::string PrivateFolderPattern(const fs::path& mountPoint)
{
    return (mountPoint.parent_path() / ("." + mountPoint.filename().string() + ".XXXXXX")).string();
}

// The innermost format that 7-Zip reports while unpacking: the last "Type = " line of its output.
// Nested formats (a file system inside a disk image) come after their container.
std::string InnermostFormat(const std::string& output)
{
    const std::string key = "Type = ";
    std::string format;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
    {
        if (line.compare(0, key.size(), key) == 0)
            format = line.substr(key.size());
    }
    return format;
}

// The folder to rename to the mount point: the one folder at the top of `unpacked` when the image
// held a volume format, else `unpacked` itself.
fs::path VolumeTop(const fs::path& unpacked, const std::string& format)
{
    if (format != kVolumeFolderFormat)
        return unpacked;
    boost::system::error_code error;
    fs::directory_iterator entry(unpacked, error);
    const fs::directory_iterator end;
    if (error || entry == end || !fs::is_directory(entry->symlink_status(error)))
        return unpacked;
    const fs::path only = entry->path();
    if (entry.increment(error) != end || error)
        return unpacked;
    // Moving a folder to another parent rewrites its "..": a read-only volume root must be writable.
    fs::permissions(only, fs::add_perms | fs::owner_all, error);
    return only;
}

// Renames without replacing what is at `to` (a plain rename would replace an empty folder).
bool RenameNoReplace(const fs::path& from, const fs::path& to)
{
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL)
        return false;
    // The file system cannot refuse a replacement itself.
    boost::system::error_code error;
    return !fs::exists(fs::symlink_status(to, error)) && std::rename(from.c_str(), to.c_str()) == 0;
}

// Gives the owner full rights on every folder of the tree, without following links, so that
// read-only folders unpacked from an image do not block its removal.
void OpenUpFolders(const fs::path& root)
{
    boost::system::error_code error;
    if (!fs::is_directory(fs::symlink_status(root, error)))
        return;
    fs::permissions(root, fs::add_perms | fs::owner_all, error);
    fs::recursive_directory_iterator entry(root, error);
    for (const fs::recursive_directory_iterator end; !error && entry != end; entry.increment(error))
    {
        boost::system::error_code ignored;
        if (fs::is_directory(entry->symlink_status(ignored)))
            fs::permissions(entry->path(), fs::add_perms | fs::owner_all, ignored);
    }
}

int RemoveTree(const fs::path& root)
{
    OpenUpFolders(root);
    boost::system::error_code removeError;
    fs::remove_all(root, removeError);
    boost::system::error_code statusError;
    if (fs::symlink_status(root, statusError).type() == fs::file_not_found)
        return 0;
    if (removeError)
        return removeError.value();
    return statusError ? statusError.value() : EEXIST;
}

}  // namespace

std::string DiskImageMountBase()
{
    return (VolumesFolder() / kMountBaseName).string();
}

std::string ReserveMountPoint(std::string& error)
{
    if (!CreatePrivateFolder(VolumesFolder().string(), error))
        return {};
    const std::string base = DiskImageMountBase();
    for (int n = 0; n < kMountPointTries; ++n)
    {
        const std::string candidate = n == 0 ? base : base + "-" + std::to_string(n);
        auto lock = std::make_unique<FileLock>();
        switch (lock->Acquire(LockPath(candidate), error))
        {
            case FileLock::Busy:
                continue;
            case FileLock::Failed:
                return {};
            case FileLock::Acquired:
                break;
        }
        if (RemoveTree(candidate) != 0)  // left by a dead updater
            continue;
        std::lock_guard<std::mutex> held(sHeldMutex);
        sHeld[candidate] = std::move(lock);
        return candidate;
    }
    error = "every mount point under " + base + " is in use";
    return {};
}

void ReleaseMountPoint(const std::string& mountPoint)
{
    std::lock_guard<std::mutex> held(sHeldMutex);
    sHeld.erase(mountPoint);
}

void RemoveStaleVolumes()
{
    const fs::path folder = VolumesFolder();
    boost::system::error_code error;
    std::vector<fs::path> entries;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error))
        entries.push_back(entry->path());
    for (const fs::path& entry : entries)
    {
        const std::string owner = OwnerOf(entry.filename().string());
        if (owner.empty())
            continue;
        FileLock lock;
        std::string ignored;
        if (lock.Acquire(LockPath(folder / owner), ignored) == FileLock::Acquired)
            RemoveTree(entry);
    }
}

bool UnpackedImageSize(const std::string& image, std::int64_t& size)
{
    std::string output;
    if (RunProgram(kExtractor, {"l", "-slt", "--", fs::absolute(image).string()}, &output) != 0)
        return false;
    // The archives' own properties come before the first "----------" line, one block per item after it.
    const std::string sizeKey = "Size = ";
    bool items = false;
    size = 0;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
    {
        if (line == "----------")
            items = true;
        else if (items && line.compare(0, sizeKey.size(), sizeKey) == 0)
            size += std::strtoll(line.c_str() + sizeKey.size(), nullptr, 10);
    }
    return items;
}

int AttachDiskImage(const std::string& image, const std::string& mountPoint)
{
    const fs::path target = fs::absolute(mountPoint);
    boost::system::error_code error;
    if (fs::symlink_status(target, error).type() != fs::file_not_found)
        return kAttachFolderError;  // taken, or cannot tell

    std::string unpacked = PrivateFolderPattern(target);
    if (mkdtemp(unpacked.data()) == nullptr)
        return kAttachFolderError;

    // An absolute image path cannot be taken for a switch or a list file.
    std::string output;
    int status = RunProgram(kExtractor, {"x", "-y", "-o" + unpacked, "--", fs::absolute(image).string()}, &output);
    if (status == 0)
    {
        const fs::path top = VolumeTop(unpacked, InnermostFormat(output));
        if (!RenameNoReplace(top, target))
            status = kAttachFolderError;
    }
    RemoveTree(unpacked);  // what is left of it: all of it on failure, an empty folder after a lift
    return status;
}

std::string AttachCommandText(const std::string& image, const std::string& mountPoint)
{
    return std::string(kExtractor) + " x -y -o\"" + PrivateFolderPattern(fs::absolute(mountPoint)) + "\" -- \"" +
           fs::absolute(image).string() + "\"";
}

int DetachDiskImage(const std::string& mountPoint)
{
    if (sDetacher)
        return sDetacher(mountPoint);
    return RemoveTree(mountPoint);
}

void SetDiskImageDetacher(std::function<int(const std::string&)> detacher)
{
    sDetacher = std::move(detacher);
}

int OpenWithDesktop(const std::string& file)
{
    return RunProgram("xdg-open", {fs::absolute(file).string()});  // never taken for an option
}

std::string PackageInstallerPath()
{
    if (const char* path = NonEmptyVariable("TORAVEX_PACKAGE_INSTALLER"))
        return path;
    return UPDATER_PACKAGE_INSTALLER;
}

}  // namespace Toravex::Platform
