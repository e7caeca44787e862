/*
 * Works out the updater's per-user cache and downloads folders from XDG_CACHE_HOME or the home
 * folder. It also creates chains of folders with owner-only permissions and reports free disk
 * space. While a source set through SetFreeSpaceSource is non-empty, FreeSpace returns its answer
 * instead of querying statvfs.
 */
#include "platform/Folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace Toravex::Platform {

namespace {

std::function<std::int64_t(const std::string&)> sFreeSpaceSource;

std::string HomeFolder()
{
    // A non-empty HOME is used first. Otherwise the password entry for the real user id supplies
    // the folder, and an empty string is returned when neither gives one.
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0')
        return home;
    // The reentrant lookup: the install thread and the GUI thread may both ask.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr)
        return found->pw_dir;
    return "";
}

bool IsFolder(const std::string& path)
{
    struct stat info{};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::string CacheFolder()
{
    const char* cache = std::getenv("XDG_CACHE_HOME");
    // Only an absolute XDG_CACHE_HOME is used. An unset, empty or relative value such as
    // "relative/cache" falls back to HOME/.cache.
    const std::string base = cache != nullptr && cache[0] == '/' ? std::string(cache) : HomeFolder() + "/.cache";
    return base + "/toravex-updater";
}

std::string DownloadsFolder()
{
    return CacheFolder() + "/downloads";
}

bool CreatePrivateFolder(const std::string& folder, std::string& error)
{
    if (folder.empty())
    {
        error = "no folder named";
        return false;
    }
    // Each prefix that ends before a "/", then the whole path.
    for (std::size_t end = folder.find('/', 1);; end = folder.find('/', end + 1))
    {
        // The search starts at index 1, so a leading "/" is never a prefix on its own. For "/a/b"
        // the prefixes are "/a" and then "/a/b", once find returns npos.
        const std::string prefix = folder.substr(0, end);
        // Levels that already exist keep their mode, and only newly made ones get 0700. EEXIST is
        // accepted for a level that appeared between the check and mkdir.
        if (!IsFolder(prefix) && mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
        {
            error = prefix + ": " + std::strerror(errno);
            return false;
        }
        if (end == std::string::npos)
            break;
    }
    // A file at the final path passes mkdir through EEXIST, so the result is checked here.
    if (!IsFolder(folder))
    {
        error = folder + ": not a folder";
        return false;
    }
    return true;
}

std::int64_t FreeSpace(const std::string& folder)
{
    if (sFreeSpaceSource)
        return sFreeSpaceSource(folder);
    struct statvfs info{};
    if (statvfs(folder.c_str(), &info) != 0)
        return -1;
    // Blocks available to unprivileged users times the fragment size. The result is -1 when
    // statvfs fails.
    return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
}

void SetFreeSpaceSource(std::function<std::int64_t(const std::string&)> source)
{
    sFreeSpaceSource = std::move(source);
}

}  // namespace Toravex::Platform
