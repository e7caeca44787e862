#include "TargetFolder.h"

#include "InstallError.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace Toravex::PackageInstaller {
namespace {

std::string Reason()
{
    return std::strerror(errno);
}

// Closes an owned descriptor when it leaves scope.
class CDescriptor
{
public:
    explicit CDescriptor(int fd) : mFd(fd) {}
    ~CDescriptor()
    {
        if (mFd >= 0)
            close(mFd);
    }
    CDescriptor(const CDescriptor&) = delete;
    CDescriptor& operator=(const CDescriptor&) = delete;
    int Get() const { return mFd; }
    int Release() { return std::exchange(mFd, -1); }
    void Reset(int fd)
    {
        if (mFd >= 0)
            close(mFd);
        mFd = fd;
    }

private:
    int mFd;
};

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

std::string ToText(const RelativePath& path)
{
    std::string text;
    for (const auto& part : path)
        text += (text.empty() ? "" : "/") + part;
    return text.empty() ? "." : text;
}

TargetFolder::TargetFolder(const boost::filesystem::path& root) : mRandom(std::random_device{}())
{
    mRoot = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (mRoot < 0)
        throw InstallError("the target " + root.string() + " cannot be opened as a folder: " + Reason());
}

TargetFolder::~TargetFolder()
{
    close(mRoot);
}

int TargetFolder::OpenParent(const RelativePath& path, bool create) const
{
    CDescriptor current(fcntl(mRoot, F_DUPFD_CLOEXEC, 0));
    if (current.Get() < 0)
        throw InstallError("the target folder cannot be opened: " + Reason());
    for (std::size_t i = 0; i + 1 < path.size(); ++i)
    {
        const char* name = path[i].c_str();
        int next = openat(current.Get(), name, kFolderFlags);
        if (next < 0 && errno == ENOENT && create && (mkdirat(current.Get(), name, 0755) == 0 || errno == EEXIST))
            next = openat(current.Get(), name, kFolderFlags);
        if (next < 0)
        {
            const RelativePath prefix(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            if (errno == ENOENT && !create)
                return -1;
            if (errno == ELOOP || errno == ENOTDIR)
                throw InstallError(ToText(prefix) + " in the target is a link or not a folder");
            throw InstallError("cannot open the folder " + ToText(prefix) + " in the target: " + Reason());
        }
        current.Reset(next);
    }
    return current.Release();
}

NodeKind TargetFolder::Probe(const RelativePath& path) const
{
    CDescriptor parent(OpenParent(path, false));
    if (parent.Get() < 0)
        return NodeKind::Missing;
    struct stat status{};
    if (fstatat(parent.Get(), path.back().c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
    {
        if (errno == ENOENT)
            return NodeKind::Missing;
        throw InstallError("cannot look at " + ToText(path) + " in the target: " + Reason());
    }
    if (S_ISDIR(status.st_mode))
        return NodeKind::Directory;
    return S_ISLNK(status.st_mode) ? NodeKind::Link : NodeKind::Other;
}

std::string TargetFolder::TemporaryName()
{
    char name[32];
    std::snprintf(name, sizeof name, ".pkg-install-%016llx", static_cast<unsigned long long>(mRandom()));
    return name;
}

void TargetFolder::MakeDirectory(const RelativePath& path, unsigned mode)
{
    CDescriptor parent(OpenParent(path, true));
    if (mkdirat(parent.Get(), path.back().c_str(), (mode & 0777) | 0700) == 0)
        return;
    struct stat status{};
    if (errno != EEXIST || fstatat(parent.Get(), path.back().c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(status.st_mode))
        throw InstallError("cannot create the folder " + ToText(path) + " in the target: " +
                           (errno == EEXIST ? "something else is there" : Reason()));
}

PendingFile TargetFolder::CreateFile(const RelativePath& path, unsigned mode)
{
    CDescriptor parent(OpenParent(path, true));
    for (;;)
    {
        std::string temporary = TemporaryName();
        const int file = openat(parent.Get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                mode & 0777);
        if (file >= 0)
            return PendingFile(parent.Release(), file, path.back(), std::move(temporary), ToText(path));
        if (errno != EEXIST)
            throw InstallError("cannot create " + ToText(path) + " in the target: " + Reason());
    }
}

void TargetFolder::MakeSymlink(const RelativePath& path, const std::string& target)
{
    CDescriptor parent(OpenParent(path, true));
    std::string temporary = TemporaryName();
    while (symlinkat(target.c_str(), parent.Get(), temporary.c_str()) != 0)
    {
        if (errno != EEXIST)
            throw InstallError("cannot create the link " + ToText(path) + " in the target: " + Reason());
        temporary = TemporaryName();
    }
    // The link is complete already; only its rename into place is left.
    PendingFile(parent.Release(), -1, path.back(), std::move(temporary), ToText(path)).Commit();
}

void TargetFolder::MakeHardlink(const RelativePath& path, const RelativePath& existing)
{
    CDescriptor source(OpenParent(existing, false));
    if (source.Get() < 0)
        throw InstallError("cannot link " + ToText(path) + " to the missing " + ToText(existing));
    CDescriptor parent(OpenParent(path, true));
    std::string temporary = TemporaryName();
    while (linkat(source.Get(), existing.back().c_str(), parent.Get(), temporary.c_str(), 0) != 0)
    {
        if (errno != EEXIST)
            throw InstallError("cannot link " + ToText(path) + " to " + ToText(existing) + " in the target: " + Reason());
        temporary = TemporaryName();
    }
    PendingFile(parent.Release(), -1, path.back(), std::move(temporary), ToText(path)).Commit();
}

PendingFile::PendingFile(int directory, int file, std::string name, std::string temporary, std::string shown)
    : mDirectory(directory), mFile(file), mName(std::move(name)), mTemporary(std::move(temporary)), mShown(std::move(shown))
{
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : mDirectory(std::exchange(other.mDirectory, -1)),
      mFile(std::exchange(other.mFile, -1)),
      mName(std::move(other.mName)),
      mTemporary(std::exchange(other.mTemporary, std::string())),
      mShown(std::move(other.mShown))
{
}

PendingFile::~PendingFile()
{
    if (mFile >= 0)
        close(mFile);
    if (!mTemporary.empty())
        unlinkat(mDirectory, mTemporary.c_str(), 0);
    if (mDirectory >= 0)
        close(mDirectory);
}

void PendingFile::Write(const char* data, std::size_t size)
{
    while (size > 0)
    {
        const ssize_t written = write(mFile, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            throw InstallError("cannot write " + mShown + " in the target: " + Reason());
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

void PendingFile::Commit()
{
    if (mFile >= 0 && close(std::exchange(mFile, -1)) != 0)
        throw InstallError("cannot write " + mShown + " in the target: " + Reason());
    if (renameat(mDirectory, mTemporary.c_str(), mDirectory, mName.c_str()) != 0)
        throw InstallError("cannot put " + mShown + " in place in the target: " + Reason());
    mTemporary.clear();
}

}  // namespace Toravex::PackageInstaller
