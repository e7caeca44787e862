#pragma once

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace Toravex::PackageInstaller {

// A path inside the target, as its components: none empty, ".", or "..".
using RelativePath = std::vector<std::string>;

// "a/b/c", for messages.
std::string ToText(const RelativePath& path);

enum class NodeKind { Missing, Directory, Link, Other };

class PendingFile;

// The install target. Every operation walks from the target's own descriptor one component at a
// time without following links, so no link inside the target, old or new, redirects a write out
// of it: a path that passes through a link is refused. Not thread-safe; one per install.
class TargetFolder
{
public:
    // Throws InstallError unless `root` is an existing folder.
    explicit TargetFolder(const boost::filesystem::path& root);
    ~TargetFolder();
    TargetFolder(const TargetFolder&) = delete;
    TargetFolder& operator=(const TargetFolder&) = delete;

    // What lies at `path`, only reading; Missing when it or one of its parents does not exist.
    // Throws InstallError when a parent is a link or not a folder.
    NodeKind Probe(const RelativePath& path) const;

    // Modes: only the permission bits are used (never setuid, setgid or sticky), under the umask.

    // Creates the folder, and missing parents, unless a folder is there already; an existing
    // folder keeps its mode. The owner's bits are always set so that the install can fill it.
    void MakeDirectory(const RelativePath& path, unsigned mode);
    // Starts a file at `path`, created with `mode`.
    PendingFile CreateFile(const RelativePath& path, unsigned mode);
    // Puts a symbolic link at `path`, replacing a file or link there.
    void MakeSymlink(const RelativePath& path, const std::string& target);
    // Puts a hard link to the file `existing` at `path`, replacing a file or link there.
    void MakeHardlink(const RelativePath& path, const RelativePath& existing);

private:
    // An owned descriptor of `path`'s parent folder; missing folders are created when `create`.
    int OpenParent(const RelativePath& path, bool create) const;
    // A name, not yet taken, for a temporary entry in a folder.
    std::string TemporaryName();

    int mRoot = -1;
    std::mt19937_64 mRandom;
};

// A file being written under a temporary name beside its destination. Commit() renames it into
// place; destroyed without Commit(), it removes its temporary file, so nothing half-written stays.
class PendingFile
{
public:
    PendingFile(PendingFile&& other) noexcept;
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    PendingFile& operator=(PendingFile&&) = delete;
    ~PendingFile();

    void Write(const char* data, std::size_t size);
    void Commit();

private:
    friend class TargetFolder;
    PendingFile(int directory, int file, std::string name, std::string temporary, std::string shown);

    int mDirectory;          // owned; the destination's folder
    int mFile;               // owned; -1 once closed
    std::string mName;       // the destination's name in mDirectory
    std::string mTemporary;  // empty once renamed into place
    std::string mShown;      // the destination inside the target, for messages
};

}  // namespace Toravex::PackageInstaller
