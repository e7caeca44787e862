/*
 * Copies a package named by the caller into a fresh root-owned folder under the staging root while
 * computing its SHA-256, so later checks and the installation read only the copy. StagePackage
 * runs lstat, a no-follow open, fstat with an identity check, a free-space check, mkdtemp and a
 * hashing copy, in that order. It fills the StagedPackage's folder, path and digest as it goes,
 * and the object's destructor removes the folder whether staging finished or not. MakeFolders and
 * ClearStaging prepare and empty the staging root.
 */
#include "Staging.h"

#include "basictools/CDigest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace Toravex::Helper {

namespace {

// Left free on the staging file system beside the copy, so that staging never fills it.
constexpr std::uint64_t kFreeSpaceMargin = 64ull << 20;

// Owns one descriptor and closes it on scope exit, so every early return in StagePackage releases
// both files.
class FileDescriptor
{
public:
    explicit FileDescriptor(int fd) : mFd(fd) {}
    ~FileDescriptor()
    {
        if (mFd >= 0)
            close(mFd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int Get() const { return mFd; }
    // Closes now, reporting the error a deferred write may have left.
    bool Close()
    {
        // Ownership is dropped before close, so the destructor never closes the number a second
        // time, even when close fails.
        const int fd = mFd;
        mFd = -1;
        return close(fd) == 0;
    }

private:
    int mFd;
};

std::string Describe(mode_t mode)
{
    if (S_ISLNK(mode))
        return "package is a link";
    if (S_ISDIR(mode))
        return "package is a folder";
    if (S_ISFIFO(mode))
        return "package is a FIFO";
    return "package is not a regular file";
}

bool WriteAll(int fd, const char* data, std::size_t size)
{
    while (size > 0)
    {
        const ssize_t written = write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= std::size_t(written);
    }
    return true;
}

} // namespace

StagedPackage::~StagedPackage()
{
    // Empty when staging failed before mkdtemp, so there is nothing to remove. The error_code
    // overload keeps the destructor from throwing.
    if (!mFolder.empty())
    {
        std::error_code error;
        std::filesystem::remove_all(mFolder, error);
    }
}

std::string StagePackage(const std::string& package, const std::string& stagingRoot, StagedPackage& staged)
{
    // lstat first, so that a FIFO or a device is never even opened; the open below then makes
    // sure that what it opened is still that regular file.
    struct stat before
    {
    };
    if (lstat(package.c_str(), &before) != 0)
        return "package not found";
    if (!S_ISREG(before.st_mode))
        return Describe(before.st_mode);

    // O_NONBLOCK stops a FIFO swapped in after lstat from blocking the open. With O_NOFOLLOW, a
    // link swapped in fails with ELOOP.
    FileDescriptor source(open(package.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (source.Get() < 0)
        return errno == ELOOP ? "package is a link" : std::string("cannot open the package: ") + std::strerror(errno);
    struct stat info
    {
    };
    if (fstat(source.Get(), &info) != 0)
        return std::string("cannot read the package: ") + std::strerror(errno);
    if (!S_ISREG(info.st_mode))
        return Describe(info.st_mode);
    // Matching device and inode tie the opened file to the one lstat examined.
    if (info.st_dev != before.st_dev || info.st_ino != before.st_ino)
        return "the package was replaced while it was opened";
    const auto size = std::uint64_t(info.st_size);

    struct statvfs space
    {
    };
    if (statvfs(stagingRoot.c_str(), &space) != 0)
        return std::string("cannot read the staging folder's free space: ") + std::strerror(errno);
    // f_bavail, not f_bfree: the root reserve stays for the system.
    const std::uint64_t available = std::uint64_t(space.f_bavail) * space.f_frsize;
    // Two comparisons so the subtraction never wraps. With 100 MiB free and the 64 MiB margin, 36
    // MiB remain: a 30 MiB package fits and a 40 MiB one is refused.
    if (available < kFreeSpaceMargin || available - kFreeSpaceMargin < size)
        return "not enough space to stage the package: " + std::to_string(size) + " bytes needed, " +
               std::to_string(available) + " free";

    // mkdtemp replaces the XXXXXX in place and creates the folder with mode 0700.
    std::string folder = stagingRoot + "/package-XXXXXX";
    if (!mkdtemp(folder.data()))
        return std::string("cannot create a staging folder: ") + std::strerror(errno);
    // Recorded right after creation, so the destructor removes the folder on any later failure.
    staged.mFolder = folder;
    const auto slash = package.find_last_of('/');
    // The copy keeps the package's file name. With no slash, npos + 1 wraps to 0 and the whole
    // name is used.
    staged.mPath = folder + "/" + package.substr(slash + 1);

    // O_EXCL inside the fresh private folder ensures the file is newly created here, readable only
    // by its owner.
    FileDescriptor copy(open(staged.mPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (copy.Get() < 0)
        return std::string("cannot create the staged copy: ") + std::strerror(errno);
    CDigest digest(true);
    std::vector<char> buffer(1 << 20);
    std::uint64_t copied = 0;
    for (;;)
    {
        const ssize_t got = read(source.Get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::string("cannot read the package: ") + std::strerror(errno);
        if (got == 0)
            break;
        copied += std::uint64_t(got);
        // Never more than the size checked against the free space.
        if (copied > size)
            return "the package changed while it was copied";
        digest.Update(buffer.data(), std::size_t(got));
        if (!WriteAll(copy.Get(), buffer.data(), std::size_t(got)))
            return std::string("cannot write the staged copy: ") + std::strerror(errno);
    }
    // Fewer bytes than fstat reported means the file shrank during the copy.
    if (copied != size)
        return "the package changed while it was copied";
    // A failed close can report a deferred write error, so it is checked before the digest is
    // taken.
    if (!copy.Close())
        return std::string("cannot write the staged copy: ") + std::strerror(errno);
    digest.Finish();
    staged.mSha256 = digest.Sha256Hex();
    return {};
}

bool MakeFolders(const std::string& folder, unsigned mode)
{
    std::error_code error;
    // Parents come from create_directories. The folder itself is made by mkdir so that its mode is
    // the one given.
    std::filesystem::create_directories(std::filesystem::path(folder).parent_path(), error);
    if (error)
        return false;
    // EEXIST is accepted so an existing folder is reused. lstat then requires a real folder, not a
    // link, and chmod resets its mode.
    if (mkdir(folder.c_str(), mode) != 0 && errno != EEXIST)
        return false;
    struct stat info
    {
    };
    return lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && chmod(folder.c_str(), mode) == 0;
}

void ClearStaging(const std::string& stagingRoot)
{
    std::error_code error;
    // An error opening or advancing the listing ends the loop. Errors on single entries are
    // ignored, so one stuck entry does not stop the rest.
    for (auto it = std::filesystem::directory_iterator(stagingRoot, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
    {
        std::error_code ignored;
        std::filesystem::remove_all(it->path(), ignored);
    }
}

} // namespace Toravex::Helper
