#pragma once

#include "TargetFolder.h"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct archive_entry;

namespace Toravex::PackageInstaller {

// One archive to extract: a component's Payload, or a whole tar or zip release.
struct Payload
{
    boost::filesystem::path file;  // the private copy, a cpio, tar or zip archive
    RelativePath location;         // where in the target it is extracted
    std::string label;             // "the Payload of a.pkg", for messages
    std::string component;         // "a.pkg", for progress lines
};

enum class ItemKind { Directory, File, Hardlink, Symlink, Special };

// What the install does with one archive entry.
struct Item
{
    ItemKind kind;
    RelativePath path;
    RelativePath linkTo;        // Hardlink: the file it shares
    std::string symlinkTarget;  // Symlink
    unsigned mode;              // as the archive has it; TargetFolder keeps only the permission bits
    std::int64_t size;          // the bytes it declares (a sparse file's holes count)
};

// The item an archive entry stands for; nothing for the payload's own top folder. Throws
// InstallError for a name or link target that could leave the target or is over a limit.
std::optional<Item> Describe(archive_entry* entry, const Payload& payload);

// Everything the install will put in the target, collected while checking, so that conflicts
// between entries, and with what the target holds, are found before anything is written. Memory
// grows with the entries' paths, each kept once; time with their total length (and a sort).
class CPlan
{
public:
    // `root` is the target's own path, for links with absolute targets.
    CPlan(const TargetFolder& target, const boost::filesystem::path& root);

    // Checks one entry against the target and the limits, and records it; entries come in
    // install order. Throws InstallError naming `label` on the first fault.
    void Add(const Item& item, const std::string& label);
    // Checks the recorded entries against each other; throws InstallError on a conflict.
    void Finish();

private:
    struct Entry
    {
        std::string key;     // the path's names joined by NUL, which sorts a folder before what it holds
        ItemKind kind;
        std::uint32_t order;
        std::uint32_t label;
    };
    struct Link
    {
        std::string key;     // of the file it shares
        std::uint32_t order;
        std::uint32_t label;
        std::string shown;
    };
    std::uint32_t LabelIndex(const std::string& label);

    const TargetFolder& mTarget;
    RelativePath mRoot;  // the target folder's own path, links resolved
    std::vector<Entry> mEntries;
    std::vector<Link> mLinks;
    std::vector<std::string> mLabels;
    std::size_t mNameBytes = 0;
};

}  // namespace Toravex::PackageInstaller
