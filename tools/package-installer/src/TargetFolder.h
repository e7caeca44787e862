#pragma once

#include "Descriptor.h"

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace Toravex::PackageInstaller {

// A path inside the target, as its components: none empty, ".", or "..".
using RelativePath = std::vector<std::string>;

// "a/b/c", for messages and the journal; "." for the folder itself.
std::string ToText(const RelativePath& path);
// Splits a slash-separated path, dropping empty and "." parts; ".." parts stay.
RelativePath Split(const std::string& text);
// `path` and then `name`.
RelativePath Child(RelativePath path, const std::string& name);

enum class NodeKind { Missing, Directory, Link, Other };

// Told of every folder and temporary entry just before the target folder creates it, so that an
// interrupted run can find and remove it. Whatever it throws stops the creation.
class ICreationLog
{
public:
    virtual ~ICreationLog() = default;
    virtual void Creating(const RelativePath& path) = 0;
};

class PendingFile;

// The install target. Every operation walks from the target's own descriptor one component at a
// time without following links, so no link inside the target, old or new, redirects a write out
// of it: a path that passes through a link is refused. The folder that the last walk reached is
// kept open and used again by operations in the same folder, since an install works folder by
// folder. It stays the folder that its path leads to: an operation that moves or removes a folder
// walks to that folder's parent, which it does not move, and keeps that one instead. Not
// thread-safe; one per install.
class TargetFolder
{
public:
    // Throws InstallError unless `root` is an existing folder.
    explicit TargetFolder(const boost::filesystem::path& root);
    // The existing folder `path` inside `parent`, as a target of its own.
    TargetFolder(const TargetFolder& parent, const RelativePath& path);
    TargetFolder(const TargetFolder&) = delete;
    TargetFolder& operator=(const TargetFolder&) = delete;

    // Creations are reported to `log` from now on; nullptr reports none. Not owned.
    void SetCreationLog(ICreationLog* log) { mLog = log; }

    // What lies at `path`, only reading; Missing when it or one of its parents does not exist.
    // Throws InstallError when a parent is a link or not a folder.
    NodeKind Probe(const RelativePath& path) const;
    // The device and inode of the entry at `path`; nothing when it is missing.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> Identity(const RelativePath& path) const;
    // The file system of the deepest folder of `folder` that exists: its device and the bytes an
    // unprivileged user may still write there (the root reserve is not counted).
    std::pair<std::uint64_t, std::uintmax_t> SpaceAt(const RelativePath& folder) const;
    // An owned descriptor of the existing folder `path`. Throws InstallError when it is missing.
    CDescriptor OpenFolder(const RelativePath& path) const;
    // The names in the existing folder `path`.
    std::vector<std::string> List(const RelativePath& path) const;

    // Modes: only the permission bits are used (never setuid, setgid or sticky), under the umask.

    // Creates the folder, and missing parents, unless a folder is there already; an existing
    // folder keeps its mode. The owner's bits are always set so that the install can fill it.
    void MakeDirectory(const RelativePath& path, unsigned mode);
    // Starts a file under a temporary name beside `path`, created with `mode`.
    PendingFile CreateFile(const RelativePath& path, unsigned mode);
    // A symbolic link, or a hard link to the file `existing`, under a temporary name beside
    // `path`; returns that name.
    std::string TemporarySymlink(const RelativePath& path, const std::string& target);
    std::string TemporaryHardlink(const RelativePath& path, const RelativePath& existing);
    // Renames the temporary entry `temporary` beside `path` onto `path`.
    void PutInPlace(const RelativePath& path, const std::string& temporary);
    // Puts a symbolic link at `path`, or a hard link to `existing`, replacing a file or link there.
    void MakeSymlink(const RelativePath& path, const std::string& target);
    void MakeHardlink(const RelativePath& path, const RelativePath& existing);

    // Makes `to` a hard link of the file or link `from` (neither a folder).
    void Link(const RelativePath& from, const RelativePath& to);
    // renameat2() of `from` onto `to` with `flags` (RENAME_EXCHANGE, RENAME_NOREPLACE or 0).
    void Rename(const RelativePath& from, const RelativePath& to, unsigned flags);
    // Removes the file or link at `path`; a missing one is fine.
    void RemoveFile(const RelativePath& path);
    // Removes the empty folder at `path`; false when it is missing or not empty.
    bool RemoveEmptyFolder(const RelativePath& path);
    // Removes whatever is at `path`, a folder with everything in it; a missing one is fine.
    void RemoveTree(const RelativePath& path);
    // Fills the existing empty folder `to` with the tree at `from`: its folders made anew with
    // their modes and owners (`to` takes those of `from`), every other entry hard-linked. Throws InstallError when the tree
    // is too deep or large, or crosses a file system.
    void CloneTree(const RelativePath& from, const RelativePath& to);
    // Makes the entry at `path` durable (fsync).
    void Sync(const RelativePath& path);
    // Makes everything written to the file system that holds the folder `path` durable
    // (syncfs): one journal commit for all of an install's files, where fsync costs one each.
    void SyncFileSystem(const RelativePath& path);

    // A name, not yet taken, for a temporary entry: ".pkg-install-" and 16 hex digits.
    std::string TemporaryName();

private:
    // An owned descriptor of `path`'s parent folder, -1 when it is missing; missing folders are
    // created when `create`.
    CDescriptor OpenParent(const RelativePath& path, bool create) const;
    void Creating(const RelativePath& path) const;

    CDescriptor mRoot;
    mutable CDescriptor mLastParent;        // the folder that the last walk reached; -1 for none
    mutable RelativePath mLastParentPath;   // its path
    ICreationLog* mLog = nullptr;
    std::mt19937_64 mRandom;
};

// A file being written under a temporary name beside its destination. Finish() leaves it under
// that name; Commit() also renames it into place. Destroyed before either, it removes its
// temporary file, so nothing half-written stays. Neither syncs: the caller syncs the files of an
// install together (TargetFolder::SyncFileSystem).
class PendingFile
{
public:
    PendingFile(PendingFile&& other) noexcept;
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    PendingFile& operator=(PendingFile&&) = delete;
    ~PendingFile();

    // Writes at `offset` bytes into the file; a gap left before it stays a hole.
    void Write(std::int64_t offset, const char* data, std::size_t size);
    // Sets the file's length to `size` (a sparse tail stays a hole), closes it and returns its
    // temporary name, which is no longer removed. Writeback is left to the one sync of the install:
    // starting it here for each file (sync_file_range) made installs of many small files slower.
    std::string Finish(std::int64_t size);
    void Commit(std::int64_t size);

private:
    friend class TargetFolder;
    PendingFile(CDescriptor directory, CDescriptor file, std::string name, std::string temporary, std::string shown);

    CDescriptor mDirectory;  // the destination's folder
    CDescriptor mFile;       // closed once finished
    std::string mName;       // the destination's name in mDirectory
    std::string mTemporary;  // empty once it is no longer this object's to remove
    std::string mShown;      // the destination inside the target, for messages
};

}  // namespace Toravex::PackageInstaller
