/*
 * Linux implementation of TargetFolder and PendingFile on top of descriptor-relative system calls.
 * Every path operation goes through OpenParent, which walks from the root descriptor one name at a
 * time with O_NOFOLLOW and O_DIRECTORY. It keeps a duplicate of the last parent it reached and
 * hands out a fresh duplicate when the next path has the same parent. Each creation is reported to
 * the creation log before the call that makes it. Files and links are first made under a random
 * temporary name, retried on EEXIST, and then renamed onto the destination; a PendingFile owns its
 * temporary name until Finish hands it on.
 */
#include "TargetFolder.h"

#include "InstallError.h"
#include "Limits.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

namespace Toravex::PackageInstaller {
namespace {

// Reads errno when it is called, so it must run before any later call that may change errno;
// Commit saves it before its unlinkat for that reason.
std::string Reason()
{
    return std::strerror(errno);
}

// With O_NOFOLLOW and O_DIRECTORY, openat fails with ELOOP on a link and ENOTDIR on a non-folder
// instead of following or opening it; OpenParent turns both into a refusal.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct DirCloser
{
    void operator()(DIR* dir) const { closedir(dir); }
};

// The names in the folder `folder` (not "." and ".."). The descriptor stays the caller's.
std::vector<std::string> Names(int folder, const std::string& shown)
{
    // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
    // listed and the caller's descriptor stays open; if fdopendir fails, the duplicate is closed
    // by hand.
    const int copy = fcntl(folder, F_DUPFD_CLOEXEC, 0);
    std::unique_ptr<DIR, DirCloser> dir(copy >= 0 ? fdopendir(copy) : nullptr);
    if (!dir)
    {
        if (copy >= 0)
            close(copy);
        throw InstallError("cannot list " + shown + " in the target: " + Reason());
    }
    std::vector<std::string> names;
    // Names come in the folder's own order, unsorted.
    while (const dirent* entry = readdir(dir.get()))
    {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    return names;
}

CDescriptor OpenChildFolder(int parent, const std::string& name, const std::string& shown)
{
    CDescriptor folder(openat(parent, name.c_str(), kFolderFlags));
    if (folder.Get() < 0)
        throw InstallError("cannot open the folder " + shown + " in the target: " + Reason());
    return folder;
}

// First tries to remove the name as a file; EISDIR or EPERM is taken to mean a folder, which is
// emptied recursively and then removed. ENOENT at any step counts as done, so a name that is
// already gone is not an error; `depth` bounds the recursion at kMaxTreeDepth.
void RemoveAt(int parent, const std::string& name, const std::string& shown, int depth)
{
    if (unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT)
        return;
    if (errno != EISDIR && errno != EPERM)
        throw InstallError("cannot remove " + shown + " in the target: " + Reason());
    if (depth > kMaxTreeDepth)
        throw InstallError("cannot remove " + shown + " in the target: it is too deep");
    // Opened with kFolderFlags, so a link that has taken the folder's place fails to open instead
    // of being followed.
    CDescriptor folder(openat(parent, name.c_str(), kFolderFlags));
    if (folder.Get() < 0 && errno == ENOENT)
        return;
    if (folder.Get() < 0)
        throw InstallError("cannot remove " + shown + " in the target: " + Reason());
    fchmod(folder.Get(), 0700);  // a read-only folder of our own must still be emptied
    for (const auto& child : Names(folder.Get(), shown))
        RemoveAt(folder.Get(), child, shown + "/" + child, depth + 1);
    // Only after every child is gone can AT_REMOVEDIR succeed on the folder itself.
    if (unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        throw InstallError("cannot remove " + shown + " in the target: " + Reason());
}

// Gives the folder `to` the owner and mode of `from`. Only root may give a folder away; a user's own
// tree has the user's owner already.
void CopyOwnerAndMode(const struct stat& from, int to, const std::string& shown)
{
    if (fchown(to, from.st_uid, from.st_gid) != 0 && errno != EPERM)
        throw InstallError("cannot set the owner of " + shown + " in a new tree in the target: " + Reason());
    // Masking with 07777 carries setuid, setgid and sticky bits over from the source folder,
    // unlike MakeDirectory, which keeps only 0777.
    if (fchmod(to, from.st_mode & 07777) != 0)
        throw InstallError("cannot set the mode of " + shown + " in a new tree in the target: " + Reason());
}

// Recursive clone: every non-folder is hard-linked by name into `to`, and every folder is made
// with 0700 so that it can be filled. It gets its source's owner and mode only after its contents.
// `entries` is shared by reference across the whole tree, so kMaxEntries bounds the total and not
// each folder.
void CloneAt(int from, int to, const std::string& shown, int depth, std::size_t& entries)
{
    if (depth > kMaxTreeDepth)
        throw InstallError("cannot copy " + shown + " in the target: it is more than " + std::to_string(kMaxTreeDepth) +
                           " folders deep");
    struct stat folderStatus{};
    if (fstat(from, &folderStatus) != 0)
        throw InstallError("cannot look at " + shown + " in the target: " + Reason());
    for (const auto& name : Names(from, shown))
    {
        const std::string child = shown + "/" + name;
        if (++entries > kMaxEntries)
            throw InstallError("cannot copy " + shown + " in the target: it holds more than " + std::to_string(kMaxEntries) +
                               " entries");
        struct stat status{};
        if (fstatat(from, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            throw InstallError("cannot look at " + child + " in the target: " + Reason());
        if (!S_ISDIR(status.st_mode))
        {
            // With flags 0, linkat links a symbolic link itself, not what it points to; a file on
            // another file system fails here with EXDEV.
            if (linkat(from, name.c_str(), to, name.c_str(), 0) != 0)
                throw InstallError("cannot link " + child + " into a new tree in the target: " + Reason());
            continue;
        }
        // A folder with a different device than its parent is a mount point; cloning through it
        // could not use hard links.
        if (status.st_dev != folderStatus.st_dev)
            throw InstallError("cannot copy " + child + " in the target: another file system is mounted there");
        if (mkdirat(to, name.c_str(), 0700) != 0)
            throw InstallError("cannot create the folder " + child + " in a new tree in the target: " + Reason());
        const CDescriptor source = OpenChildFolder(from, name, child);
        const CDescriptor copy = OpenChildFolder(to, name, child);
        CloneAt(source.Get(), copy.Get(), child, depth + 1, entries);
        // Set after the recursion, so a source folder without write permission for its owner does
        // not stop its copy from being filled.
        CopyOwnerAndMode(status, copy.Get(), child);
    }
}

}  // namespace

// Example: {"a","b"} gives "a/b"; an empty path gives ".".
std::string ToText(const RelativePath& path)
{
    std::string text;
    for (const auto& part : path)
        text += (text.empty() ? "" : "/") + part;
    return text.empty() ? "." : text;
}

// Example: "/a//./b/" is cut at each slash into "", "a", "", ".", "b", "", and only {"a","b"} is
// kept. The loop runs while start <= size, so the text after the last slash is taken too. A
// leading slash leaves no trace, so callers check for it before splitting.
RelativePath Split(const std::string& text)
{
    RelativePath parts;
    std::size_t start = 0;
    while (start <= text.size())
    {
        const std::size_t end = std::min(text.find('/', start), text.size());
        std::string part = text.substr(start, end - start);
        if (!part.empty() && part != ".")
            parts.push_back(std::move(part));
        start = end + 1;
    }
    return parts;
}

RelativePath Child(RelativePath path, const std::string& name)
{
    path.push_back(name);
    return path;
}

// The root is opened without O_NOFOLLOW, so the target path itself may be a link; only walks
// inside it refuse links. The generator is seeded once for TemporaryName.
TargetFolder::TargetFolder(const boost::filesystem::path& root)
    : mRoot(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), mRandom(std::random_device{}())
{
    if (mRoot.Get() < 0)
        throw InstallError("the target " + root.string() + " cannot be opened as a folder: " + Reason());
}

// The new target's walks start at the descriptor of `path` inside `parent`, which was opened
// without following links.
TargetFolder::TargetFolder(const TargetFolder& parent, const RelativePath& path)
    : mRoot(parent.OpenFolder(path)), mRandom(std::random_device{}())
{
}

void TargetFolder::Creating(const RelativePath& path) const
{
    if (mLog != nullptr)
        mLog->Creating(path);
}

// parentEnd drops the last name, or nothing for an empty path. A cache hit needs the parent names
// to equal mLastParentPath exactly, and it returns a duplicate, so the caller's descriptor is
// independent of the cache.
CDescriptor TargetFolder::OpenParent(const RelativePath& path, bool create) const
{
    const auto parentEnd = path.end() - (path.empty() ? 0 : 1);
    if (mLastParent.Get() >= 0 && std::equal(path.begin(), parentEnd, mLastParentPath.begin(), mLastParentPath.end()))
    {
        CDescriptor again(fcntl(mLastParent.Get(), F_DUPFD_CLOEXEC, 0));
        if (again.Get() < 0)
            throw InstallError("cannot open the folder " + ToText(mLastParentPath) + " in the target: " + Reason());
        return again;
    }
    CDescriptor current(fcntl(mRoot.Get(), F_DUPFD_CLOEXEC, 0));
    if (current.Get() < 0)
        throw InstallError("the target folder cannot be opened: " + Reason());
    // Only the parents are walked: for {"a","b","c"} it opens "a", then "b", and returns the
    // descriptor of "b".
    for (std::size_t i = 0; i + 1 < path.size(); ++i)
    {
        const char* name = path[i].c_str();
        // Built only when needed: walks are many, and deep.
        const auto prefix = [&] { return RelativePath(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(i) + 1); };
        int next = openat(current.Get(), name, kFolderFlags);
        if (next < 0 && errno == ENOENT && create)
        {
            // Logged before mkdirat, so an interruption right after it leaves a folder that the
            // log knows. On EEXIST, when the name appeared in between, it is opened again, which
            // still refuses a link there.
            Creating(prefix());
            if (mkdirat(current.Get(), name, 0755) == 0 || errno == EEXIST)
                next = openat(current.Get(), name, kFolderFlags);
        }
        if (next < 0)
        {
            // A missing parent is not an error when nothing may be created: the -1 descriptor
            // tells callers the path is missing.
            if (errno == ENOENT && !create)
                return CDescriptor();
            if (errno == ELOOP || errno == ENOTDIR)
                throw InstallError(ToText(prefix()) + " in the target is a link or not a folder");
            throw InstallError("cannot open the folder " + ToText(prefix()) + " in the target: " + Reason());
        }
        current.Reset(next);
    }
    // The cache keeps its own duplicate, so the descriptor returned can be closed freely; a failed
    // duplicate leaves -1, which only turns the cache off.
    mLastParent.Reset(fcntl(current.Get(), F_DUPFD_CLOEXEC, 0));
    mLastParentPath.assign(path.begin(), parentEnd);
    return current;
}

CDescriptor TargetFolder::OpenFolder(const RelativePath& path) const
{
    // An empty path stands for the target folder itself.
    if (path.empty())
        return CDescriptor(fcntl(mRoot.Get(), F_DUPFD_CLOEXEC, 0));
    const CDescriptor parent = OpenParent(path, false);
    if (parent.Get() < 0)
        throw InstallError("the folder " + ToText(path) + " is missing in the target");
    // The last name is opened without following links too, so a link at `path` is refused as well.
    return OpenChildFolder(parent.Get(), path.back(), ToText(path));
}

std::vector<std::string> TargetFolder::List(const RelativePath& path) const
{
    return Names(OpenFolder(path).Get(), ToText(path));
}

NodeKind TargetFolder::Probe(const RelativePath& path) const
{
    const CDescriptor parent = OpenParent(path, false);
    if (parent.Get() < 0)
        return NodeKind::Missing;
    struct stat status{};
    // AT_SYMLINK_NOFOLLOW reports a link at `path` as Link and never looks at what it points to.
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

std::optional<std::pair<std::uint64_t, std::uint64_t>> TargetFolder::Identity(const RelativePath& path) const
{
    const CDescriptor parent = OpenParent(path, false);
    struct stat status{};
    // A missing parent or a failing fstatat both give nothing; a parent that is a link still
    // throws inside OpenParent.
    if (parent.Get() < 0 || fstatat(parent.Get(), path.back().c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    return std::make_pair(static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino));
}

std::pair<std::uint64_t, std::uintmax_t> TargetFolder::SpaceAt(const RelativePath& folder) const
{
    CDescriptor current(fcntl(mRoot.Get(), F_DUPFD_CLOEXEC, 0));
    // Walks down only as far as folders exist and stops at the first that cannot be opened, so a
    // folder that the install has yet to make is measured at its deepest existing ancestor; the
    // cache is not used.
    for (const auto& name : folder)
    {
        const int next = openat(current.Get(), name.c_str(), kFolderFlags);
        if (next < 0)
            break;
        current.Reset(next);
    }
    struct stat status{};
    struct statvfs space{};
    if (current.Get() < 0 || fstat(current.Get(), &status) != 0 || fstatvfs(current.Get(), &space) != 0)
        throw InstallError("cannot find the free space in the target: " + Reason());
    // f_bavail counts blocks free to unprivileged users, in units of f_frsize: 1000 blocks of 4096
    // bytes give 4096000 bytes.
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uintmax_t>(space.f_bavail) * space.f_frsize};
}

std::string TargetFolder::TemporaryName()
{
    char name[32];
    // The name is not checked here; each caller creates it exclusively and draws another name on
    // EEXIST.
    std::snprintf(name, sizeof name, "%s%016llx", kTemporaryPrefix, static_cast<unsigned long long>(mRandom()));
    return name;
}

void TargetFolder::MakeDirectory(const RelativePath& path, unsigned mode)
{
    // Missing parents are created, each reported to the log.
    const CDescriptor parent = OpenParent(path, true);
    struct stat status{};
    if (fstatat(parent.Get(), path.back().c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode))
        return;
    Creating(path);
    // The owner's bits are forced on: a mode of 0555 becomes 0755 before the umask applies.
    if (mkdirat(parent.Get(), path.back().c_str(), (mode & 0777) | 0700) == 0)
        return;
    // On EEXIST the name is looked at again: a folder made there in between is accepted; anything
    // else is refused.
    if (errno != EEXIST || fstatat(parent.Get(), path.back().c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(status.st_mode))
        throw InstallError("cannot create the folder " + ToText(path) + " in the target: " +
                           (errno == EEXIST ? "something else is there" : Reason()));
}

PendingFile TargetFolder::CreateFile(const RelativePath& path, unsigned mode)
{
    CDescriptor parent = OpenParent(path, true);
    RelativePath temporaryPath = path;
    for (;;)
    {
        std::string temporary = TemporaryName();
        temporaryPath.back() = temporary;
        Creating(temporaryPath);
        // O_EXCL with O_NOFOLLOW fails with EEXIST on any existing name, a dangling link included,
        // and the loop tries another name; the parent descriptor moves into the PendingFile for
        // its later rename or removal.
        CDescriptor file(openat(parent.Get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                mode & 0777));
        if (file.Get() >= 0)
            return PendingFile(std::move(parent), std::move(file), path.back(), std::move(temporary), ToText(path));
        if (errno != EEXIST)
            throw InstallError("cannot create " + ToText(path) + " in the target: " + Reason());
    }
}

std::string TargetFolder::TemporarySymlink(const RelativePath& path, const std::string& target)
{
    const CDescriptor parent = OpenParent(path, true);
    RelativePath temporaryPath = path;
    for (;;)
    {
        temporaryPath.back() = TemporaryName();
        Creating(temporaryPath);
        if (symlinkat(target.c_str(), parent.Get(), temporaryPath.back().c_str()) == 0)
            return temporaryPath.back();
        if (errno != EEXIST)
            throw InstallError("cannot create the link " + ToText(path) + " in the target: " + Reason());
    }
}

std::string TargetFolder::TemporaryHardlink(const RelativePath& path, const RelativePath& existing)
{
    // The source's parent is walked first and never created; the second walk leaves the cache at
    // the parent of `path`.
    const CDescriptor source = OpenParent(existing, false);
    if (source.Get() < 0)
        throw InstallError("cannot link " + ToText(path) + " to the missing " + ToText(existing));
    const CDescriptor parent = OpenParent(path, true);
    RelativePath temporaryPath = path;
    for (;;)
    {
        temporaryPath.back() = TemporaryName();
        Creating(temporaryPath);
        // With flags 0, a symbolic link at `existing` is linked itself, not what it points to.
        if (linkat(source.Get(), existing.back().c_str(), parent.Get(), temporaryPath.back().c_str(), 0) == 0)
            return temporaryPath.back();
        if (errno != EEXIST)
            throw InstallError("cannot link " + ToText(path) + " to " + ToText(existing) + " in the target: " + Reason());
    }
}

void TargetFolder::PutInPlace(const RelativePath& path, const std::string& temporary)
{
    const CDescriptor parent = OpenParent(path, false);
    // renameat replaces a file or link at `path` in one step; a folder there makes it fail.
    if (parent.Get() < 0 || renameat(parent.Get(), temporary.c_str(), parent.Get(), path.back().c_str()) != 0)
        throw InstallError("cannot put " + ToText(path) + " in place in the target: " + Reason());
}

void TargetFolder::MakeSymlink(const RelativePath& path, const std::string& target)
{
    PutInPlace(path, TemporarySymlink(path, target));
}

void TargetFolder::MakeHardlink(const RelativePath& path, const RelativePath& existing)
{
    PutInPlace(path, TemporaryHardlink(path, existing));
}

void TargetFolder::Link(const RelativePath& from, const RelativePath& to)
{
    const CDescriptor source = OpenParent(from, false);
    const CDescriptor parent = OpenParent(to, false);
    // No temporary name: fails with EEXIST when `to` is already taken.
    if (source.Get() < 0 || parent.Get() < 0 ||
        linkat(source.Get(), from.back().c_str(), parent.Get(), to.back().c_str(), 0) != 0)
        throw InstallError("cannot keep a copy of " + ToText(from) + " in the target: " + Reason());
}

void TargetFolder::Rename(const RelativePath& from, const RelativePath& to, unsigned flags)
{
    const CDescriptor source = OpenParent(from, false);
    const CDescriptor parent = OpenParent(to, false);
    if (source.Get() < 0 || parent.Get() < 0 ||
        renameat2(source.Get(), from.back().c_str(), parent.Get(), to.back().c_str(), flags) != 0)
        throw InstallError("cannot move " + ToText(from) + " to " + ToText(to) + " in the target: " + Reason());
}

void TargetFolder::RemoveFile(const RelativePath& path)
{
    const CDescriptor parent = OpenParent(path, false);
    // When a parent is missing, the file is missing too, and nothing is done.
    if (parent.Get() >= 0 && unlinkat(parent.Get(), path.back().c_str(), 0) != 0 && errno != ENOENT)
        throw InstallError("cannot remove " + ToText(path) + " in the target: " + Reason());
}

bool TargetFolder::RemoveEmptyFolder(const RelativePath& path)
{
    const CDescriptor parent = OpenParent(path, false);
    // Any failure gives false, not only a missing or non-empty folder.
    return parent.Get() >= 0 && unlinkat(parent.Get(), path.back().c_str(), AT_REMOVEDIR) == 0;
}

void TargetFolder::RemoveTree(const RelativePath& path)
{
    const CDescriptor parent = OpenParent(path, false);
    if (parent.Get() >= 0)
        RemoveAt(parent.Get(), path.back(), ToText(path), 0);
}

void TargetFolder::CloneTree(const RelativePath& from, const RelativePath& to)
{
    std::size_t entries = 0;
    const CDescriptor source = OpenFolder(from);
    const CDescriptor copy = OpenFolder(to);
    CloneAt(source.Get(), copy.Get(), ToText(from), 0, entries);
    struct stat status{};
    if (fstat(source.Get(), &status) != 0)
        throw InstallError("cannot look at " + ToText(from) + " in the target: " + Reason());
    // The top folder `to` takes the owner and mode of `from` last, after the whole tree is in it.
    CopyOwnerAndMode(status, copy.Get(), ToText(from));
}

void TargetFolder::SyncFileSystem(const RelativePath& path)
{
    // syncfs flushes the whole file system that holds the folder, not only the entries under it.
    if (syncfs(OpenFolder(path).Get()) != 0)
        throw InstallError("cannot write " + ToText(path) + " to disk: " + Reason());
}

void TargetFolder::Sync(const RelativePath& path)
{
    const CDescriptor parent = OpenParent(path, false);
    // O_NOFOLLOW makes a link at `path` fail rather than syncing what it points to; O_NONBLOCK
    // keeps the open of a pipe from waiting for a writer.
    const CDescriptor entry(parent.Get() < 0 ? -1 : openat(parent.Get(), path.empty() ? "." : path.back().c_str(),
                                                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (entry.Get() < 0 || fsync(entry.Get()) != 0)
        throw InstallError("cannot write " + ToText(path) + " to disk: " + Reason());
}

PendingFile::PendingFile(CDescriptor directory, CDescriptor file, std::string name, std::string temporary, std::string shown)
    : mDirectory(std::move(directory)),
      mFile(std::move(file)),
      mName(std::move(name)),
      mTemporary(std::move(temporary)),
      mShown(std::move(shown))
{
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : mDirectory(std::move(other.mDirectory)),
      mFile(std::move(other.mFile)),
      mName(std::move(other.mName)),
      mTemporary(std::exchange(other.mTemporary, std::string())),
      mShown(std::move(other.mShown))
{
}

PendingFile::~PendingFile()
{
    // The file is closed first; once Finish or a move has emptied mTemporary, nothing is removed.
    mFile.Reset();
    if (!mTemporary.empty())
        unlinkat(mDirectory.Get(), mTemporary.c_str(), 0);
}

void PendingFile::Write(std::int64_t offset, const char* data, std::size_t size)
{
    while (size > 0)
    {
        // pwrite at an explicit offset never moves a shared file position; short writes loop on,
        // and EINTR is retried.
        const ssize_t written = pwrite(mFile.Get(), data, size, offset);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            throw InstallError("cannot write " + mShown + " in the target: " + Reason());
        data += written;
        size -= static_cast<std::size_t>(written);
        offset += written;
    }
}

std::string PendingFile::Finish(std::int64_t size)
{
    struct stat status{};
    // Only extends, never shrinks: 100 bytes written with a size of 4096 gives a 4096-byte file
    // whose last 3996 bytes are a hole.
    if (fstat(mFile.Get(), &status) != 0 || (status.st_size < size && ftruncate(mFile.Get(), size) != 0))
        throw InstallError("cannot write " + mShown + " in the target: " + Reason());
    // Release gives up ownership before close, so the descriptor is closed only once; errors of
    // delayed writes can surface here.
    if (close(mFile.Release()) != 0)
        throw InstallError("cannot write " + mShown + " in the target: " + Reason());
    // Handing the name on empties mTemporary, so the destructor will not remove the finished file.
    return std::exchange(mTemporary, std::string());
}

void PendingFile::Commit(std::int64_t size)
{
    const std::string temporary = Finish(size);
    if (renameat(mDirectory.Get(), temporary.c_str(), mDirectory.Get(), mName.c_str()) != 0)
    {
        // Saved before unlinkat can change errno; the temporary file is removed by hand, since
        // Finish has already given it up.
        const std::string reason = Reason();
        unlinkat(mDirectory.Get(), temporary.c_str(), 0);
        throw InstallError("cannot put " + mShown + " in place in the target: " + reason);
    }
}

}  // namespace Toravex::PackageInstaller
