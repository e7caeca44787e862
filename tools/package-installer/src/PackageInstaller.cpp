#include "packageinstall/PackageInstaller.h"

#include "ArchiveReader.h"
#include "InstallError.h"
#include "PackageXml.h"
#include "Pbzx.h"
#include "TargetFolder.h"

#include <archive.h>
#include <archive_entry.h>
#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>

namespace Toravex::PackageInstaller {
namespace {

namespace fs = boost::filesystem;

// A private folder (mode 0700) for the Payloads while they are checked and installed; removed
// with what it holds. Installing from private copies means that the package file can change
// after the check without changing what is installed.
class CStaging
{
public:
    CStaging() : mPath(fs::temp_directory_path() / fs::unique_path("package-installer-%%%%-%%%%-%%%%-%%%%"))
    {
        // Only a folder made here is private: one that was there already (or a link in its place)
        // may belong to anybody, and as root the installer would write into it.
        if (!fs::create_directory(mPath))
            throw InstallError("cannot make a private staging folder: " + mPath.string() + " exists already");
        fs::permissions(mPath, fs::owner_all);
    }
    ~CStaging()
    {
        boost::system::error_code ignored;
        fs::remove_all(mPath, ignored);
    }
    CStaging(const CStaging&) = delete;
    CStaging& operator=(const CStaging&) = delete;

    const fs::path& Path() const { return mPath; }

private:
    fs::path mPath;
};

// One archive to extract: a component's Payload, or a whole tar or zip release.
struct Payload
{
    fs::path file;          // the private copy, a cpio, tar or zip archive
    RelativePath location;  // where in the target it is extracted
    std::string label;      // "the Payload of a.pkg", for messages
    std::string component;  // "a.pkg", for progress lines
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
};

// Splits a slash-separated path, dropping empty and "." parts; ".." parts stay.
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

bool Climbs(const RelativePath& parts)
{
    return std::find(parts.begin(), parts.end(), "..") != parts.end();
}

// An entry's name as a path under `location`; names that could leave the target are refused.
RelativePath EntryPath(const std::string& name, const Payload& payload)
{
    if (!name.empty() && name.front() == '/')
        throw InstallError(payload.label + " holds the absolute path " + name);
    RelativePath parts = Split(name);
    if (Climbs(parts))
        throw InstallError(payload.label + " holds " + name + ", which climbs out with \"..\"");
    parts.insert(parts.begin(), payload.location.begin(), payload.location.end());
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

std::optional<Item> Describe(archive_entry* entry, const Payload& payload)
{
    const char* name = archive_entry_pathname(entry);
    Item item{ItemKind::Special, EntryPath(name != nullptr ? name : "", payload), {}, {},
              static_cast<unsigned>(archive_entry_perm(entry))};
    if (item.path.size() == payload.location.size())
        return std::nullopt;  // the archive's own top folder: the location, which is made as needed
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
        break;
    default:
        break;  // device nodes, pipes and sockets are never made
    }
    return item;
}

// Calls `use` for every entry of the payload, in archive order; the root entry is only read.
void ForEachItem(const Payload& payload, const std::function<void(const Item&, CArchiveReader&)>& use)
{
    CArchiveReader reader(payload.file, payload.label);
    while (reader.Next())
    {
        if (const auto item = Describe(reader.Entry(), payload))
            use(*item, reader);
        else
            reader.Skip();
    }
}

// Everything the install will put in the target, collected while checking, so that conflicts
// between entries, and with what the target holds, are found before anything is written.
class CPlan
{
public:
    CPlan(const TargetFolder& target, const fs::path& root) : mTarget(target)
    {
        mRoot = Split(fs::canonical(root).string());
    }

    void Check(const Item& item, const std::string& label)
    {
        const std::string shown = ToText(item.path);
        if (item.kind == ItemKind::Special)
            return;
        for (std::size_t length = 1; length < item.path.size(); ++length)
        {
            const auto parent = mPlanned.find(RelativePath(item.path.begin(), item.path.begin() + static_cast<std::ptrdiff_t>(length)));
            if (parent != mPlanned.end() && parent->second != ItemKind::Directory)
                throw InstallError(label + " puts " + shown + " under a file or link of its own");
        }
        // What will be at the path when this entry comes: an earlier entry's kind, else the target's.
        const NodeKind there = mTarget.Probe(item.path);
        const auto planned = mPlanned.find(item.path);
        std::optional<bool> folderThere;
        if (planned != mPlanned.end())
            folderThere = planned->second == ItemKind::Directory;
        else if (there != NodeKind::Missing)
            folderThere = there == NodeKind::Directory;
        const bool folder = item.kind == ItemKind::Directory;
        if (folderThere && *folderThere != folder)
            throw InstallError(label + " puts a " + (folder ? "folder" : "file") + " at " + shown +
                               ", where the target or the package has a " + (folder ? "file or link" : "folder"));
        if (item.kind == ItemKind::Symlink && !LinkStaysInside(item.path, item.symlinkTarget, mRoot))
            throw InstallError(label + " holds the link " + shown + " -> " + item.symlinkTarget +
                               ", which points out of the target");
        if (item.kind == ItemKind::Hardlink)
        {
            const auto linked = mPlanned.find(item.linkTo);
            if (linked == mPlanned.end() || (linked->second != ItemKind::File && linked->second != ItemKind::Hardlink))
                throw InstallError(label + " links " + shown + " to " + ToText(item.linkTo) +
                                   ", which is not a file that it installs");
        }
        mPlanned[item.path] = item.kind;
    }

private:
    const TargetFolder& mTarget;
    RelativePath mRoot;  // the target folder's own path, links resolved
    std::map<RelativePath, ItemKind> mPlanned;
};

// "installer:%N" lines while files are written; silent without an output.
class CProgress
{
public:
    CProgress(std::ostream* out, std::uintmax_t total) : mOut(out), mTotal(total) {}

    void Add(std::uintmax_t bytes)
    {
        mDone += bytes;
        const int percent = mTotal == 0 ? 100 : static_cast<int>(std::min<std::uintmax_t>(mDone * 100 / mTotal, 100));
        if (mOut != nullptr && percent != mShown)
            *mOut << "installer:%" << percent << std::endl;
        mShown = percent;
    }

private:
    std::ostream* mOut;
    std::uintmax_t mTotal;
    std::uintmax_t mDone = 0;
    int mShown = -1;
};

// A PackageInfo or Distribution: a few KiB of XML. The cap keeps a hostile one out of memory.
std::string ReadText(CArchiveReader& reader, const std::string& name)
{
    constexpr std::size_t kMaxText = 1 << 20;
    std::string text;
    const char* data = nullptr;
    std::size_t size = 0;
    std::int64_t offset = 0;
    while (reader.ReadBlock(data, size, offset))
    {
        if (text.size() + size > kMaxText)
            throw InstallError("the package's " + name + " is implausibly large");
        text.append(data, size);
    }
    return text;
}

void ReadToFile(CArchiveReader& reader, const fs::path& file)
{
    fs::ofstream out(file, std::ios::binary);
    const char* data = nullptr;
    std::size_t size = 0;
    std::int64_t offset = 0;
    while (reader.ReadBlock(data, size, offset))
        out.write(data, static_cast<std::streamsize>(size));
    if (!out.flush())
        throw InstallError("cannot stage a Payload in " + file.parent_path().string());
}

// The Payload file as a cpio archive, unwrapping a pbzx stream beside it.
fs::path Unwrapped(const fs::path& file, const std::string& label)
{
    fs::ifstream in(file, std::ios::binary);
    if (!IsPbzx(in))
        return file;
    fs::path cpio = file;
    cpio += ".cpio";
    fs::ofstream out(cpio, std::ios::binary);
    try
    {
        UnwrapPbzx(in, out);
    }
    catch (const InstallError& error)
    {
        throw InstallError(label + " is broken: " + error.what());
    }
    return cpio;
}

struct Component
{
    std::string packageInfo;
    fs::path payload;  // empty when the component has none
    bool scripts = false;
};

// Reads every entry of a flat package, checking each, stages the Payloads of the components to
// install and returns them in install order.
std::vector<Payload> ReadFlatPackage(CArchiveReader& reader, const fs::path& staging, const std::string& packageName,
                                     std::ostream& out)
{
    std::map<std::string, Component> components;  // by folder: "a.pkg", or "" for a component package
    std::optional<std::string> distribution;
    int staged = 0;
    do
    {
        const char* entryName = archive_entry_pathname(reader.Entry());
        const std::string name = entryName != nullptr ? entryName : "";
        const std::size_t slash = name.find('/');
        const std::string folder = slash == std::string::npos ? "" : name.substr(0, slash);
        const std::string leaf = slash == std::string::npos ? name : name.substr(slash + 1);
        if (archive_entry_filetype(reader.Entry()) != AE_IFREG)
            reader.Skip();
        else if (name == "Distribution")
            distribution = ReadText(reader, name);
        else if (leaf == "PackageInfo")
            components[folder].packageInfo = ReadText(reader, name);
        else if (leaf == "Payload")
        {
            Component& component = components[folder];
            component.payload = staging / ("payload-" + std::to_string(++staged));
            ReadToFile(reader, component.payload);
        }
        else if (leaf == "Scripts")
        {
            reader.Skip();
            components[folder].scripts = true;
        }
        else
            reader.Skip();
    } while (reader.Next());

    std::vector<std::string> chosen;
    if (distribution)
    {
        chosen = DistributionComponents(*distribution);
        for (const auto& name : chosen)
            if (components.count(name) == 0)
                throw InstallError("the Distribution names " + name + ", which the package does not hold");
    }
    else if (components.count("") != 0)
        chosen.push_back("");
    else
        throw InstallError("it is neither a component package nor a product archive");

    std::vector<Payload> payloads;
    std::string withScripts;
    for (const auto& name : chosen)
    {
        const Component& component = components[name];
        const std::string shownName = name.empty() ? packageName : name;
        if (component.scripts)
            withScripts += (withScripts.empty() ? "" : ", ") + shownName;
        if (component.payload.empty())
            continue;
        const std::string location = component.packageInfo.empty() ? "/" : InstallLocation(component.packageInfo);
        RelativePath parts = Split(location);
        if (Climbs(parts))
            throw InstallError("the install-location " + location + " of " + shownName + " climbs out with \"..\"");
        const std::string label = name.empty() ? "the Payload" : "the Payload of " + name;
        payloads.push_back({Unwrapped(component.payload, label), std::move(parts), label, shownName});
    }
    if (!withScripts.empty())
        out << "installer: the scripts of " << withScripts << " were not run" << std::endl;
    if (payloads.empty())
        throw InstallError("the package holds no Payload to install");
    return payloads;
}

std::vector<Payload> ReadPackage(const Request& request, const fs::path& staging, std::ostream& out)
{
    if (!fs::is_regular_file(request.package))
        throw InstallError("the package is not a file");
    const std::string packageName = request.package.filename().string();
    {
        CArchiveReader reader(request.package, "the package");
        if (!reader.Next())
            throw InstallError("the package is empty");
        if (reader.Format() == ARCHIVE_FORMAT_XAR)
            return ReadFlatPackage(reader, staging, packageName, out);
    }
    // Any other archive is a release extracted as it is under the target.
    const fs::path copy = staging / "release";
    fs::copy_file(request.package, copy);
    return {{copy, {}, "the archive", packageName}};
}

void Say(const Request& request, std::ostream& out, const std::string& phase)
{
    if (request.verbose)
        out << "installer:PHASE:" << phase << std::endl;
}

// Writes an entry's data, filling the holes of a sparse entry with zeros.
void CopyData(CArchiveReader& reader, PendingFile& file, CProgress& progress, std::int64_t size)
{
    static const char kZeros[4096] = {};
    const auto fill = [&](std::int64_t from, std::int64_t to) {
        for (; from < to; from += static_cast<std::int64_t>(sizeof kZeros))
            file.Write(kZeros, static_cast<std::size_t>(std::min<std::int64_t>(sizeof kZeros, to - from)));
    };
    std::int64_t position = 0;
    const char* data = nullptr;
    std::size_t length = 0;
    std::int64_t offset = 0;
    while (reader.ReadBlock(data, length, offset))
    {
        fill(position, offset);
        file.Write(data, length);
        position = offset + static_cast<std::int64_t>(length);
        progress.Add(length);
    }
    fill(position, size);
}

void Apply(const Item& item, CArchiveReader& reader, TargetFolder& target, CProgress& progress, std::ostream& out)
{
    const auto writeFile = [&](const RelativePath& path) {
        PendingFile file = target.CreateFile(path, item.mode);
        CopyData(reader, file, progress, archive_entry_size(reader.Entry()));
        file.Commit();
    };
    switch (item.kind)
    {
    case ItemKind::Directory:
        target.MakeDirectory(item.path, item.mode);
        break;
    case ItemKind::File:
        writeFile(item.path);
        break;
    case ItemKind::Hardlink:
        // A link entry that carries data gives the shared file its content (cpio stores it there).
        if (archive_entry_size(reader.Entry()) > 0)
            writeFile(item.linkTo);
        target.MakeHardlink(item.path, item.linkTo);
        break;
    case ItemKind::Symlink:
        target.MakeSymlink(item.path, item.symlinkTarget);
        break;
    case ItemKind::Special:
        out << "installer: skipped " << ToText(item.path) << ": device nodes, pipes and sockets are not installed"
            << std::endl;
        break;
    }
}

// Causes are reported as one line; library texts may hold line breaks.
Result Failed(std::string cause)
{
    std::replace(cause.begin(), cause.end(), '\n', ' ');
    return {false, cause};
}

}  // namespace

Result Install(const Request& request, std::ostream& out)
{
    try
    {
        TargetFolder target(request.target);
        CStaging staging;

        Say(request, out, "Reading the package");
        const std::vector<Payload> payloads = ReadPackage(request, staging.Path(), out);

        Say(request, out, "Checking the package");
        CPlan plan(target, request.target);
        std::uintmax_t total = 0;
        for (const auto& payload : payloads)
            ForEachItem(payload, [&](const Item& item, CArchiveReader& reader) {
                plan.Check(item, payload.label);
                const std::size_t bytes = reader.Skip();
                if (item.kind == ItemKind::File || item.kind == ItemKind::Hardlink)
                    total += bytes;
            });

        CProgress progress(request.verbose ? &out : nullptr, total);
        progress.Add(0);
        for (const auto& payload : payloads)
        {
            Say(request, out, "Installing " + payload.component);
            ForEachItem(payload, [&](const Item& item, CArchiveReader& reader) {
                Apply(item, reader, target, progress, out);
            });
        }
        Say(request, out, "The install succeeded");
        return {true, {}};
    }
    catch (const std::exception& error)
    {
        // InstallError, and the staging folder's file system errors and allocation failures.
        return Failed(error.what());
    }
}

}  // namespace Toravex::PackageInstaller
