#include "Plan.h"

#include "InstallError.h"
#include "Journal.h"
#include "Limits.h"

#include <archive.h>
#include <archive_entry.h>
#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <cstring>

namespace Toravex::PackageInstaller {
namespace {

namespace fs = boost::filesystem;

bool Climbs(const RelativePath& parts)
{
    return std::find(parts.begin(), parts.end(), "..") != parts.end();
}

// An entry's name as a path under the payload's location; names that could leave the target, or
// that the file system could not take, are refused.
RelativePath EntryPath(const std::string& name, const Payload& payload)
{
    // Long names are cut short in messages; the whole name is of no use to a reader.
    const std::string shown = name.size() > 200 ? name.substr(0, 200) + "..." : name;
    if (name.size() > kMaxPath)
        throw InstallError(payload.label + " holds a path longer than " + std::to_string(kMaxPath) + " bytes: " + shown);
    if (!name.empty() && name.front() == '/')
        throw InstallError(payload.label + " holds the absolute path " + shown);
    RelativePath parts = Split(name);
    if (Climbs(parts))
        throw InstallError(payload.label + " holds " + shown + ", which climbs out with \"..\"");
    parts.insert(parts.begin(), payload.location.begin(), payload.location.end());
    if (parts.size() > static_cast<std::size_t>(kMaxDepth))
        throw InstallError(payload.label + " holds a path deeper than " + std::to_string(kMaxDepth) + " folders: " + shown);
    for (const auto& part : parts)
    {
        if (part.size() > kMaxName)
            throw InstallError(payload.label + " holds a name longer than " + std::to_string(kMaxName) + " bytes: " + shown);
        // The journal's cleanup removes entries with these names as the installer's own.
        if (part.compare(0, std::strlen(kTemporaryPrefix), kTemporaryPrefix) == 0)
            throw InstallError(payload.label + " holds " + shown + ", a name that the installer keeps for its own files");
    }
    if (ToText(parts).size() > kMaxPath)
        throw InstallError(payload.label + " holds a path longer than " + std::to_string(kMaxPath) + " bytes: " + shown);
    return parts;
}

// Whether a symbolic link at `link` with `target` resolves inside the target folder, whose own
// path is `root`. Absolute targets name this machine's root, so they stay inside only under
// `root`. Relative ones may climb with leading ".." up to the target folder, never after a
// name: that name could be a link itself, which would make the ".." land elsewhere.
bool LinkStaysInside(const RelativePath& link, const std::string& target, const RelativePath& root)
{
    const RelativePath parts = Split(target);
    if (target.empty())
        return false;
    if (target.front() == '/')
        return !Climbs(parts) && parts.size() >= root.size() && std::equal(root.begin(), root.end(), parts.begin());
    std::size_t depth = link.size() - 1;  // folders between the target folder and the link
    bool named = false;
    for (const auto& part : parts)
    {
        if (part != "..")
            named = true;
        else if (named || depth-- == 0)
            return false;
    }
    return true;
}

std::string Key(const RelativePath& path)
{
    std::string key;
    for (const auto& part : path)
    {
        if (!key.empty())
            key += '\0';
        key += part;
    }
    return key;
}

std::string Shown(std::string key)
{
    std::replace(key.begin(), key.end(), '\0', '/');
    return key;
}

bool IsFolder(ItemKind kind)
{
    return kind == ItemKind::Directory;
}

// Whether `key` names a folder that holds `inner`.
bool Holds(const std::string& key, const std::string& inner)
{
    return inner.size() > key.size() && inner[key.size()] == '\0' && inner.compare(0, key.size(), key) == 0;
}

}  // namespace

std::optional<Item> Describe(archive_entry* entry, const Payload& payload)
{
    const char* name = archive_entry_pathname(entry);
    Item item{ItemKind::Special, EntryPath(name != nullptr ? name : "", payload), {}, {},
              static_cast<unsigned>(archive_entry_perm(entry)), archive_entry_size(entry)};
    if (item.path.size() == payload.location.size())
        return std::nullopt;  // the archive's own top folder: the location, which is made as needed
    if (item.size < 0)
        throw InstallError(payload.label + " holds " + ToText(item.path) + " with a negative size");
    if (const char* hardlink = archive_entry_hardlink(entry))
    {
        item.kind = ItemKind::Hardlink;
        item.linkTo = EntryPath(hardlink, payload);
        return item;
    }
    switch (archive_entry_filetype(entry))
    {
    case AE_IFDIR:
        item.kind = ItemKind::Directory;
        break;
    case AE_IFREG:
        item.kind = ItemKind::File;
        break;
    case AE_IFLNK:
        item.kind = ItemKind::Symlink;
        item.symlinkTarget = archive_entry_symlink(entry) != nullptr ? archive_entry_symlink(entry) : "";
        // symlinkat() refuses longer targets, which would stop the install halfway.
        if (item.symlinkTarget.size() > kMaxPath)
            throw InstallError(payload.label + " holds the link " + ToText(item.path) + " with a target longer than " +
                               std::to_string(kMaxPath) + " bytes");
        break;
    default:
        break;  // device nodes, pipes and sockets are never made
    }
    if (item.kind != ItemKind::File && item.kind != ItemKind::Hardlink)
        item.size = 0;  // a cpio hard link may carry the data of the file it shares
    return item;
}

CPlan::CPlan(const TargetFolder& target, const fs::path& root) : mTarget(target), mRoot(Split(fs::canonical(root).string()))
{
}

std::uint32_t CPlan::LabelIndex(const std::string& label)
{
    if (mLabels.empty() || mLabels.back() != label)
        mLabels.push_back(label);
    return static_cast<std::uint32_t>(mLabels.size() - 1);
}

void CPlan::Add(const Item& item, const std::string& label)
{
    const std::size_t order = mEntries.size() + mLinks.size();
    if (order >= kMaxEntries)
        throw InstallError("the package holds more than " + std::to_string(kMaxEntries) + " entries");
    if (item.kind == ItemKind::Special)
        return;
    const std::string shown = ToText(item.path);
    const RelativePath& state = CInstallState::Folder();
    if (item.path.size() >= state.size() && std::equal(state.begin(), state.end(), item.path.begin()))
        throw InstallError(label + " puts " + shown + " into the installer's own state folder");

    // What the target has at the path; earlier entries have been checked against it already.
    const NodeKind there = mTarget.Probe(item.path);
    const bool folder = IsFolder(item.kind);
    if (there != NodeKind::Missing && (there == NodeKind::Directory) != folder)
        throw InstallError(label + " puts a " + (folder ? "folder" : "file") + " at " + shown +
                           ", where the target or the package has a " + (folder ? "file or link" : "folder"));
    if (item.kind == ItemKind::Symlink && !LinkStaysInside(item.path, item.symlinkTarget, mRoot))
        throw InstallError(label + " holds the link " + shown + " -> " + item.symlinkTarget + ", which points out of the target");

    std::string key = Key(item.path);
    mNameBytes += key.size();
    if (mNameBytes > kMaxNameBytes)
        throw InstallError("the package's paths are longer than " + std::to_string(kMaxNameBytes) + " bytes together");
    const std::uint32_t labelIndex = LabelIndex(label);
    if (item.kind == ItemKind::Hardlink)
        mLinks.push_back({Key(item.linkTo), static_cast<std::uint32_t>(order), labelIndex, shown});
    mEntries.push_back({std::move(key), item.kind, static_cast<std::uint32_t>(order), labelIndex});
}

void CPlan::Finish()
{
    std::sort(mEntries.begin(), mEntries.end(),
              [](const Entry& a, const Entry& b) { return a.key != b.key ? a.key < b.key : a.order < b.order; });
    // Sorted, a folder comes right before everything it holds: one pass with a stack of the
    // folders above the current entry finds every entry under a file, and every path that the
    // package gives both a folder and a file.
    std::vector<const Entry*> above;
    for (std::size_t i = 0; i < mEntries.size(); ++i)
    {
        const Entry& entry = mEntries[i];
        const std::string& label = mLabels[entry.label];
        if (i > 0 && mEntries[i - 1].key == entry.key)
        {
            if (IsFolder(mEntries[i - 1].kind) != IsFolder(entry.kind))
                throw InstallError(label + " puts a folder and a file at the same place, " + Shown(entry.key));
            continue;
        }
        while (!above.empty() && !Holds(above.back()->key, entry.key))
            above.pop_back();
        if (!above.empty() && !IsFolder(above.back()->kind))
            throw InstallError(label + " puts " + Shown(entry.key) + " under a file or link of its own");
        above.push_back(&entry);
    }
    // A hard link needs a file that the package has installed before it, and that is still a file.
    for (const auto& link : mLinks)
    {
        auto shared = std::lower_bound(mEntries.begin(), mEntries.end(), link, [](const Entry& entry, const Link& wanted) {
            return entry.key != wanted.key ? entry.key < wanted.key : entry.order < wanted.order;
        });
        const bool found = shared != mEntries.begin() && (--shared)->key == link.key &&
                           (shared->kind == ItemKind::File || shared->kind == ItemKind::Hardlink);
        if (!found)
            throw InstallError(mLabels[link.label] + " links " + link.shown + " to " + Shown(link.key) +
                               ", which is not a file that it installs");
    }
}

}  // namespace Toravex::PackageInstaller
