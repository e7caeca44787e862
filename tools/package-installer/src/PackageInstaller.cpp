#include "packageinstall/PackageInstaller.h"

#include "ArchiveReader.h"
#include "InstallError.h"
#include "Journal.h"
#include "Limits.h"
#include "PackageXml.h"
#include "Pbzx.h"
#include "Plan.h"
#include "TargetFolder.h"
#include "Text.h"

#include <archive.h>
#include <archive_entry.h>
#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

namespace Toravex::PackageInstaller {
namespace {

namespace fs = boost::filesystem;

// One line of output; names from the package in it are made printable.
void Note(std::ostream& out, const std::string& text)
{
    out << Printable(text) << std::endl;
}

// A private folder (mode 0700) in the installer's state folder for the Payloads while they are
// checked and installed; removed with what it holds. Installing from private copies means that
// the package file can change after the check without changing what is installed.
class CStaging
{
public:
    CStaging(TargetFolder& target, CInstallState& state, const fs::path& root)
        : mTarget(target), mName(state.MakeStaging()), mPath(root / ToText(CInstallState::Folder()) / mName)
    {
    }
    ~CStaging()
    {
        try
        {
            mTarget.RemoveTree(Child(CInstallState::Folder(), mName));
        }
        catch (const std::exception&)
        {
            // The next start removes it.
        }
    }
    CStaging(const CStaging&) = delete;
    CStaging& operator=(const CStaging&) = delete;

    const fs::path& Path() const { return mPath; }

private:
    TargetFolder& mTarget;
    std::string mName;
    fs::path mPath;
};

// The bytes that staging may still write: the size limit, and the staging file system's free
// space less a margin, whichever is less.
class CBudget
{
public:
    CBudget(std::uintmax_t limit, std::uintmax_t available)
        : mLeft(std::min(limit, available > kSpaceMargin ? available - kSpaceMargin : 0))
    {
    }

    // Throws InstallError naming `what` unless `bytes` more fit.
    void Check(std::uintmax_t bytes, const std::string& what) const
    {
        if (bytes > mLeft)
            throw InstallError("cannot stage " + what + ": it is larger than the size limit or the free space allows");
    }
    void Take(std::uintmax_t bytes, const std::string& what)
    {
        Check(bytes, what);
        mLeft -= bytes;
    }
    std::uintmax_t Left() const { return mLeft; }

private:
    std::uintmax_t mLeft;
};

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

// The test seam of Request::killAt.
class CKillSwitch
{
public:
    explicit CKillSwitch(const std::string& setting)
    {
        const std::size_t colon = setting.find(':');
        if (colon == std::string::npos)
            return;
        mStep = setting.substr(0, colon);
        mAt = std::strtoul(setting.c_str() + colon + 1, nullptr, 10);
    }

    void Step(const std::string& step)
    {
        if (step == mStep && ++mCount == mAt)
            raise(SIGKILL);
    }

private:
    std::string mStep;
    unsigned long mAt = 0;
    unsigned long mCount = 0;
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

void ReadToFile(CArchiveReader& reader, const fs::path& file, CBudget& budget, const std::string& what)
{
    if (archive_entry_size_is_set(reader.Entry()) && archive_entry_size(reader.Entry()) > 0)
        budget.Check(static_cast<std::uintmax_t>(archive_entry_size(reader.Entry())), what);
    fs::ofstream out(file, std::ios::binary);
    const char* data = nullptr;
    std::size_t size = 0;
    std::int64_t offset = 0;
    while (reader.ReadBlock(data, size, offset))
    {
        budget.Take(size, what);
        out.write(data, static_cast<std::streamsize>(size));
    }
    if (!out.flush())
        throw InstallError("cannot stage " + what + " in " + file.parent_path().string());
}

// The Payload file as a cpio archive, unwrapping a pbzx stream beside it.
fs::path Unwrapped(const fs::path& file, const std::string& label, CBudget& budget)
{
    fs::ifstream in(file, std::ios::binary);
    if (!IsPbzx(in))
        return file;
    fs::path cpio = file;
    cpio += ".cpio";
    fs::ofstream out(cpio, std::ios::binary);
    try
    {
        UnwrapPbzx(in, out, budget.Left());
        if (!out.flush())
            throw InstallError("it cannot be staged in " + file.parent_path().string());
        budget.Take(fs::file_size(cpio), label);
    }
    catch (const InstallError& error)
    {
        throw InstallError(label + " is broken: " + error.what());
    }
    return cpio;
}

[[noreturn]] void StagingFailed()
{
    throw InstallError("cannot stage the package: " + std::string(std::strerror(errno)));
}

// Copies a release into staging, which may be on another file system: copy_file_range() where
// the kernel can, else a plain read and write loop.
void CopyRelease(const fs::path& from, const fs::path& to, CBudget& budget)
{
    const CDescriptor in(open(from.c_str(), O_RDONLY | O_CLOEXEC));
    const CDescriptor out(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (in.Get() < 0 || out.Get() < 0)
        StagingFailed();
    struct stat status{};
    if (fstat(in.Get(), &status) == 0)
        budget.Check(static_cast<std::uintmax_t>(status.st_size), "the package");
    constexpr std::size_t kChunk = 1 << 20;
    for (;;)
    {
        const ssize_t copied = copy_file_range(in.Get(), nullptr, out.Get(), nullptr, kChunk, 0);
        if (copied == 0)
            return;
        if (copied > 0)
            budget.Take(static_cast<std::uintmax_t>(copied), "the package");
        else if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)
            break;
        else if (errno != EINTR)
            StagingFailed();
    }
    std::vector<char> buffer(kChunk);
    for (;;)
    {
        const ssize_t got = read(in.Get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            StagingFailed();
        if (got == 0)
            return;
        budget.Take(static_cast<std::uintmax_t>(got), "the package");
        for (ssize_t done = 0; done < got;)
        {
            const ssize_t written = write(out.Get(), buffer.data() + done, static_cast<std::size_t>(got - done));
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                StagingFailed();
            done += written;
        }
    }
}

struct Component
{
    std::string packageInfo;
    fs::path payload;  // empty when the component has none
    bool scripts = false;
};

// Reads every entry of a flat package, checking each, stages the Payloads of the components to
// install and returns them in install order.
std::vector<Payload> ReadFlatPackage(CArchiveReader& reader, const fs::path& staging, CBudget& budget,
                                     const std::string& packageName, std::ostream& out)
{
    std::map<std::string, Component> components;  // by folder: "a.pkg", or "" for a component package
    std::optional<std::string> distribution;
    int staged = 0;
    std::size_t entries = 0;
    do
    {
        if (++entries > kMaxEntries)
            throw InstallError("the package holds more than " + std::to_string(kMaxEntries) + " entries");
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
            ReadToFile(reader, component.payload, budget, "the Payload " + name);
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
        if (std::find(parts.begin(), parts.end(), "..") != parts.end())
            throw InstallError("the install-location " + location + " of " + shownName + " climbs out with \"..\"");
        const std::string label = name.empty() ? "the Payload" : "the Payload of " + name;
        payloads.push_back({Unwrapped(component.payload, label, budget), std::move(parts), label, shownName});
    }
    if (!withScripts.empty())
        Note(out, "installer: the scripts of " + withScripts + " were not run");
    if (payloads.empty())
        throw InstallError("the package holds no Payload to install");
    return payloads;
}

std::vector<Payload> ReadPackage(const Request& request, const fs::path& staging, CBudget& budget, std::ostream& out)
{
    if (!fs::is_regular_file(request.package))
        throw InstallError("the package is not a file");
    const std::string packageName = request.package.filename().string();
    {
        CArchiveReader reader(request.package, "the package");
        if (!reader.Next())
            throw InstallError("the package is empty");
        if (reader.Format() == ARCHIVE_FORMAT_XAR)
            return ReadFlatPackage(reader, staging, budget, packageName, out);
    }
    // Any other archive is a release extracted as it is under the target.
    const fs::path copy = staging / "release";
    CopyRelease(request.package, copy, budget);
    return {{copy, {}, "the archive", packageName}};
}

// Writes an entry's data; the holes of a sparse entry stay holes.
void CopyData(CArchiveReader& reader, PendingFile& file, CProgress& progress)
{
    const char* data = nullptr;
    std::size_t length = 0;
    std::int64_t offset = 0;
    while (reader.ReadBlock(data, length, offset))
    {
        file.Write(offset, data, length);
        progress.Add(length);
    }
}

bool HasPrefix(const RelativePath& path, const RelativePath& prefix)
{
    return prefix.size() <= path.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

RelativePath Parent(RelativePath path)
{
    path.pop_back();
    return path;
}

// Whether payload `index` is installed by swapping its folder for a new tree: its location is a
// folder of its own, two names deep or more, that no other payload writes into and that does not
// hold the installer's state folder.
bool OwnsItsFolder(const std::vector<Payload>& payloads, std::size_t index, const TargetFolder& target)
{
    const RelativePath& folder = payloads[index].location;
    if (folder.size() < 2 || HasPrefix(CInstallState::Folder(), folder))
        return false;
    for (std::size_t other = 0; other < payloads.size(); ++other)
        if (other != index && (HasPrefix(folder, payloads[other].location) || HasPrefix(payloads[other].location, folder)))
            return false;
    const NodeKind there = target.Probe(folder);
    return there == NodeKind::Missing || there == NodeKind::Directory;
}

void Skipped(const Item& item, std::ostream& out)
{
    Note(out, "installer: skipped " + ToText(item.path) + ": device nodes, pipes and sockets are not installed");
}

// Writes the payload's entries into `tree`, each file renamed into place as soon as it is whole.
// `tree` is the target folder from the payload's path's first `depth` names on.
void WriteInPlace(TargetFolder& tree, const Payload& payload, std::size_t depth, CKillSwitch& kill, CProgress& progress,
                  std::ostream& out)
{
    const auto inside = [&](const RelativePath& path) {
        return RelativePath(path.begin() + static_cast<std::ptrdiff_t>(depth), path.end());
    };
    const auto write = [&](const RelativePath& path, const Item& item, CArchiveReader& reader) {
        PendingFile file = tree.CreateFile(inside(path), item.mode);
        CopyData(reader, file, progress);
        return file;
    };
    ForEachItem(payload, [&](const Item& item, CArchiveReader& reader) {
        switch (item.kind)
        {
        case ItemKind::Directory:
            tree.MakeDirectory(inside(item.path), item.mode);
            break;
        case ItemKind::File:
        {
            PendingFile file = write(item.path, item, reader);
            kill.Step("file");
            file.Commit(item.size);
            break;
        }
        case ItemKind::Hardlink:
            if (item.size > 0)
                write(item.linkTo, item, reader).Commit(item.size);
            kill.Step("file");
            tree.MakeHardlink(inside(item.path), inside(item.linkTo));
            break;
        case ItemKind::Symlink:
            kill.Step("file");
            tree.MakeSymlink(inside(item.path), item.symlinkTarget);
            break;
        case ItemKind::Special:
            Skipped(item, out);
            break;
        }
    });
}

// Puts the payloads in place all or nothing. Shared folders: each file is written under a
// temporary name beside its destination; then the old files get hard-linked backups, and the
// temporary ones are renamed into place, journaled throughout. Own folders: a new tree is built
// beside the old one (unchanged files hard-linked) and exchanged with it in one rename. Until
// Switch() commits, destruction rolls everything back.
class CInstallation
{
public:
    CInstallation(TargetFolder& target, CKillSwitch& kill, CProgress& progress, std::ostream& out)
        : mTarget(target), mJournal(target), mKill(kill), mProgress(progress), mOut(out)
    {
        mTarget.SetCreationLog(&mJournal);
    }
    ~CInstallation() { mTarget.SetCreationLog(nullptr); }
    CInstallation(const CInstallation&) = delete;
    CInstallation& operator=(const CInstallation&) = delete;

    // Writes the payload beside its destinations.
    void Stage(const Payload& payload)
    {
        ForEachItem(payload, [&](const Item& item, CArchiveReader& reader) {
            switch (item.kind)
            {
            case ItemKind::Directory:
                mTarget.MakeDirectory(item.path, item.mode);
                break;
            case ItemKind::File:
                Staged(item.path, Write(item.path, item, reader).Finish(item.size));
                break;
            case ItemKind::Hardlink:
                if (item.size > 0)
                    Staged(item.linkTo, Write(item.linkTo, item, reader).Finish(item.size));
                Staged(item.path, mTarget.TemporaryHardlink(item.path, TemporaryOf(item.linkTo)));
                break;
            case ItemKind::Symlink:
                Staged(item.path, mTarget.TemporarySymlink(item.path, item.symlinkTarget));
                break;
            case ItemKind::Special:
                Skipped(item, mOut);
                break;
            }
        });
    }

    // Builds the payload's folder anew beside the old one, durably.
    void Build(const Payload& payload)
    {
        const RelativePath& folder = payload.location;
        mTarget.MakeDirectory(Parent(folder), 0755);
        const RelativePath sibling = Child(Parent(folder), mTarget.TemporaryName());
        const bool existed = mTarget.Probe(folder) == NodeKind::Directory;
        mTarget.MakeDirectory(sibling, 0755);
        if (existed)
            mTarget.CloneTree(folder, sibling);
        TargetFolder tree(mTarget, sibling);
        WriteInPlace(tree, payload, folder.size(), mKill, mProgress, mOut);
        // Every file and folder of the new tree, the hard-linked ones included, before the exchange.
        mTarget.SyncFileSystem(sibling);
        mTrees.push_back({folder, sibling, existed});
    }

    // Puts everything in place and commits.
    void Switch()
    {
        // One folder on each file system that staged files went to: syncing those file systems
        // makes the files, and then each step below, durable at the cost of one commit each.
        std::map<std::uint64_t, RelativePath> fileSystems;
        for (const auto& folder : mFolders)
            fileSystems.emplace(mTarget.SpaceAt(folder).first, folder);
        const auto sync = [&] {
            for (const auto& [device, folder] : fileSystems)
                mTarget.SyncFileSystem(folder);
        };
        // The records go first: a backup or replacement that a crash leaves is always in them.
        for (const auto& staged : mStaged)
            mJournal.Replacing(staged.path, staged.temporary, staged.backup);
        mJournal.Sync();
        for (const auto& staged : mStaged)
            if (!staged.backup.empty())
                mTarget.Link(staged.path, staged.backup);
        // The staged files and the backups, before the first replacement.
        sync();
        for (const auto& staged : mStaged)
        {
            mKill.Step("file");
            mTarget.PutInPlace(staged.path, staged.temporary.back());
        }
        sync();
        for (const auto& tree : mTrees)
        {
            mJournal.Exchanging(tree.folder, tree.sibling, *mTarget.Identity(tree.sibling));
            mJournal.Sync();
            mKill.Step("exchange");
            mTarget.Rename(tree.sibling, tree.folder, tree.existed ? RENAME_EXCHANGE : RENAME_NOREPLACE);
            mTarget.Sync(Parent(tree.folder));
        }
        mKill.Step("journal");
        mJournal.Commit();
        mKill.Step("cleanup");
        try
        {
            mJournal.CleanUp();
        }
        catch (const InstallError& error)
        {
            Note(mOut, std::string("installer: installed, but the old files stay until the next start: ") + error.what());
        }
    }

private:
    struct StagedEntry
    {
        RelativePath path;
        RelativePath temporary;
        RelativePath backup;  // empty when nothing is at `path` yet
    };
    struct NewTree
    {
        RelativePath folder;
        RelativePath sibling;
        bool existed;
    };

    PendingFile Write(const RelativePath& path, const Item& item, CArchiveReader& reader)
    {
        PendingFile file = mTarget.CreateFile(path, item.mode);
        CopyData(reader, file, mProgress);
        return file;
    }

    void Staged(const RelativePath& path, const std::string& temporary)
    {
        StagedEntry staged{path, path, {}};
        staged.temporary.back() = temporary;
        if (mTarget.Probe(path) != NodeKind::Missing)
        {
            staged.backup = path;
            staged.backup.back() = mTarget.TemporaryName();
        }
        mTemporaryOf[ToText(path)] = staged.temporary;
        mFolders.insert(Parent(path));
        mStaged.push_back(std::move(staged));
    }

    const RelativePath& TemporaryOf(const RelativePath& path) const
    {
        const auto found = mTemporaryOf.find(ToText(path));
        if (found == mTemporaryOf.end())
            throw InstallError("cannot link to " + ToText(path) + ", which the package has not written");
        return found->second;
    }

    TargetFolder& mTarget;
    CJournal mJournal;
    CKillSwitch& mKill;
    CProgress& mProgress;
    std::ostream& mOut;
    std::vector<StagedEntry> mStaged;
    std::unordered_map<std::string, RelativePath> mTemporaryOf;  // the latest temporary entry of each destination
    std::set<RelativePath> mFolders;                             // folders that staged entries go into
    std::vector<NewTree> mTrees;
};

// Causes are reported as one printable line.
Result Failed(const std::string& cause)
{
    return {false, Printable(cause)};
}

}  // namespace

Result Install(const Request& request, std::ostream& out)
{
    const auto say = [&](const std::string& phase) {
        if (request.verbose)
            Note(out, "installer:PHASE:" + phase);
    };
    try
    {
        TargetFolder target(request.target);
        CInstallState state(target);
        for (const auto& note : state.Recover())
            Note(out, "installer: " + note);
        CStaging staging(target, state, request.target);

        say("Reading the package");
        CBudget budget(request.sizeLimit, target.SpaceAt(CInstallState::Folder()).second);
        const std::vector<Payload> payloads = ReadPackage(request, staging.Path(), budget, out);

        say("Checking the package");
        CPlan plan(target, request.target);
        std::uintmax_t total = 0;                                           // bytes read, for progress
        std::uintmax_t declared = 0;                                        // bytes the files will take
        std::map<std::uint64_t, std::pair<std::uintmax_t, std::uintmax_t>> space;  // device: needed, free
        for (const auto& payload : payloads)
        {
            const auto [device, available] = target.SpaceAt(payload.location);
            // A plain reference: C++17 lambdas cannot capture a structured binding.
            std::uintmax_t& needed = space[device].first;
            space[device].second = available;
            ForEachItem(payload, [&](const Item& item, CArchiveReader& reader) {
                plan.Add(item, payload.label);
                const auto overLimit = [&](std::uintmax_t bytes) {
                    if (bytes > request.sizeLimit - declared)
                        throw InstallError("the package declares more than the size limit of " +
                                           std::to_string(request.sizeLimit) + " bytes");
                };
                // A sparse entry declares more than it holds; an entry of unknown size may hold more.
                overLimit(static_cast<std::uintmax_t>(item.size));
                const std::uintmax_t bytes = reader.Skip();
                const std::uintmax_t takes = std::max<std::uintmax_t>(static_cast<std::uintmax_t>(item.size), bytes);
                overLimit(takes);
                declared += takes;
                needed += takes;
                total += bytes;
            });
        }
        plan.Finish();
        for (const auto& [device, need] : space)
            if (need.first > 0 && (need.second < kSpaceMargin || need.first > need.second - kSpaceMargin))
                throw InstallError("the package needs " + std::to_string(need.first) + " bytes, but the target's file system has " +
                                   std::to_string(need.second) + " bytes free");

        CProgress progress(request.verbose ? &out : nullptr, total);
        progress.Add(0);
        CKillSwitch kill(request.killAt);
        if (request.plainWrite)
        {
            for (const auto& payload : payloads)
                WriteInPlace(target, payload, 0, kill, progress, out);
            return {true, {}};
        }
        CInstallation installation(target, kill, progress, out);
        for (std::size_t i = 0; i < payloads.size(); ++i)
        {
            say("Installing " + payloads[i].component);
            if (OwnsItsFolder(payloads, i, target))
                installation.Build(payloads[i]);
            else
                installation.Stage(payloads[i]);
        }
        installation.Switch();
        say("The install succeeded");
        return {true, {}};
    }
    catch (const std::exception& error)
    {
        // InstallError, and the staging folder's file system errors and allocation failures.
        return Failed(error.what());
    }
}

Result Recover(const fs::path& target, std::ostream& out)
{
    try
    {
        TargetFolder folder(target);
        CInstallState state(folder);
        for (const auto& note : state.Recover())
            Note(out, "installer: " + note);
        return {true, {}};
    }
    catch (const std::exception& error)
    {
        return Failed(error.what());
    }
}

}  // namespace Toravex::PackageInstaller
