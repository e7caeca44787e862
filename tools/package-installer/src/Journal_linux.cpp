/*
 * Keeps the installer's state folder and journal on Linux with calls relative to the state
 * folder's descriptor. CJournal appends one tab-separated record per change and makes them durable
 * on Sync(); Commit() renames the journal to the cleanup list, which switches a later recovery
 * from rolling back to cleaning up. CInstallState::Recover() handles what a killed run left: it
 * carries out a cleanup list, rolls back a journal with RollBackRecords(), and deletes staging
 * folders. Both paths parse with ReadRecords() and remove the file with Unlink(), which syncs the
 * folder so that the removal survives a crash.
 */
#include "Journal.h"

#include "InstallError.h"
#include "Limits.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>

namespace Toravex::PackageInstaller {
namespace {

constexpr const char* kJournal = "journal";
constexpr const char* kCleanup = "cleanup";
constexpr const char* kStagingPrefix = "staging-";

std::string Reason()
{
    return std::strerror(errno);
}

using Record = std::vector<std::string>;

// A record is one line of tab-separated fields; the three characters that would break that shape
// are percent-encoded.
std::string Encoded(const std::string& field)
{
    std::string encoded;
    for (const char c : field)
    {
        if (c == '%' || c == '\t' || c == '\n')
        {
            char escaped[4];
            // A tab (0x09) becomes "%09" and a percent "%25"; the buffer holds those three
            // characters and the terminator.
            std::snprintf(escaped, sizeof escaped, "%%%02x", static_cast<unsigned char>(c));
            encoded += escaped;
        }
        else
            encoded += c;
    }
    return encoded;
}

std::string Decoded(const std::string& field)
{
    std::string decoded;
    for (std::size_t i = 0; i < field.size(); ++i)
    {
        // Only a percent followed by two hex digits is decoded; any other percent, such as a lone
        // one at the end, is kept as it is.
        if (field[i] == '%' && i + 2 < field.size() && std::isxdigit(static_cast<unsigned char>(field[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(field[i + 2])))
        {
            decoded += static_cast<char>(std::stoi(field.substr(i + 1, 2), nullptr, 16));
            i += 2;
        }
        else
            decoded += field[i];
    }
    return decoded;
}

// The complete records of a journal file, in order; a line cut short by a kill was never acted
// on and is left out. `exists` tells whether the file was there.
std::vector<Record> ReadRecords(int folder, const char* name, bool& exists)
{
    // O_NOFOLLOW makes the open fail when the name is a symlink, and that failure is not ENOENT,
    // so it throws.
    const CDescriptor file(openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    exists = file.Get() >= 0;
    if (!exists)
    {
        if (errno == ENOENT)
            return {};
        throw InstallError(std::string("cannot read the installer's ") + name + ": " + Reason());
    }
    std::string text;
    char buffer[1 << 16];
    for (;;)
    {
        const ssize_t got = read(file.Get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw InstallError(std::string("cannot read the installer's ") + name + ": " + Reason());
        if (got == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    std::vector<Record> records;
    std::size_t start = 0;
    // Only text up to the last newline is parsed; whatever follows it is the cut-short line and is
    // dropped.
    for (std::size_t end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start))
    {
        Record record;
        std::size_t from = start;
        // Splits at tabs; once no tab is left, find() gives npos and min() ends the last field at
        // the newline. A line with two tabs gives three fields; an empty line gives one empty
        // field.
        for (std::size_t tab = text.find('\t', from); from <= end; tab = text.find('\t', from))
        {
            const std::size_t to = std::min(tab, end);
            record.push_back(Decoded(text.substr(from, to - from)));
            from = to + 1;
        }
        records.push_back(std::move(record));
    }
    return records;
}

// A path from a record; empty when it is not one that the installer writes.
RelativePath PathOf(const std::string& text)
{
    // Absolute texts and any ".." name are refused, so rollback and cleanup act only on relative
    // paths that do not climb.
    RelativePath path = Split(text);
    if (text.empty() || text.front() == '/' || std::find(path.begin(), path.end(), "..") != path.end())
        return {};
    return path;
}

bool IsTemporary(const RelativePath& path)
{
    return !path.empty() && boost::starts_with(path.back(), kTemporaryPrefix);
}

RelativePath Parent(RelativePath path)
{
    path.pop_back();
    return path;
}

// Undoes the records, last first. Each step looks at what is there, so running it again after
// a kill halfway through is harmless.
void RollBackRecords(TargetFolder& target, const std::vector<Record>& records)
{
    // The parents of changed entries, synced once each after all records rather than after every
    // step.
    std::set<RelativePath> touched;
    for (auto record = records.rbegin(); record != records.rend(); ++record)
    {
        const Record& r = *record;
        // Records are matched by kind and field count together; anything else is ignored.
        if (r.size() == 5 && r[0] == "exchange")
        {
            const RelativePath folder = PathOf(r[1]);
            const RelativePath sibling = PathOf(r[2]);
            // The exchange happened only if FOLDER now has the identity SIBLING had when it was
            // recorded; after a swap back FOLDER has the old identity again, so a second rollback
            // skips this record.
            const auto identity = folder.empty() ? std::nullopt : target.Identity(folder);
            if (sibling.empty() || !identity || std::to_string(identity->first) != r[3] ||
                std::to_string(identity->second) != r[4])
                continue;  // the exchange never happened
            // When the old tree still sits at SIBLING the two are swapped back; when FOLDER was
            // new, the new tree is just moved back to SIBLING's name.
            target.Rename(folder, sibling, target.Probe(sibling) != NodeKind::Missing ? RENAME_EXCHANGE : RENAME_NOREPLACE);
            touched.insert(Parent(folder));
        }
        else if (r.size() == 4 && r[0] == "replace")
        {
            const RelativePath destination = PathOf(r[1]);
            const RelativePath temporary = PathOf(r[2]);
            const RelativePath backup = PathOf(r[3]);
            if (destination.empty() || temporary.empty())
                continue;
            // Backups are all made before the first replacement: no backup, nothing replaced.
            if (!backup.empty() && target.Probe(backup) != NodeKind::Missing)
            {
                // Before the replacement both names are links of one file, and rename() then
                // leaves both in place.
                target.Rename(backup, destination, 0);
                // Removes the backup name in case the rename left it, which happens before the
                // replacement.
                target.RemoveFile(backup);
            }
            else if (r[3].empty() && target.Probe(temporary) == NodeKind::Missing)
                target.RemoveFile(destination);  // a new file, renamed into place already
            touched.insert(Parent(destination));
        }
        else if (r.size() == 2 && r[0] == "made")
        {
            const RelativePath path = PathOf(r[1]);
            // Temporary entries are removed whole; any other folder this run made is removed only
            // when it is empty.
            if (IsTemporary(path))
                target.RemoveTree(path);
            else if (!path.empty() && target.Probe(path) == NodeKind::Directory)
                target.RemoveEmptyFolder(path);
            if (!path.empty())
                touched.insert(Parent(path));
        }
    }
    // The target's root, the empty path, is always synced; other parents only while they still
    // exist as folders.
    for (const auto& folder : touched)
        if (folder.empty() || target.Probe(folder) == NodeKind::Directory)
            target.Sync(folder);
}

// Removes what a committed installation no longer needs: the old files' backups and old trees.
void CleanUpRecords(TargetFolder& target, const std::vector<Record>& records)
{
    // Replacements were all made before the commit: their temporary entries are gone already.
    std::set<std::string> renamed;
    // A made entry whose text equals some replace record's temporary was renamed into place before
    // the commit, so it is now a live file and is kept below.
    for (const auto& r : records)
        if (r.size() == 4 && r[0] == "replace")
            renamed.insert(r[2]);
    for (const auto& r : records)
    {
        if (r.size() == 4 && r[0] == "replace" && !r[3].empty())
        {
            const RelativePath backup = PathOf(r[3]);
            if (!backup.empty())
                target.RemoveFile(backup);
        }
        else if (r.size() == 2 && r[0] == "made" && renamed.count(r[1]) == 0)
        {
            const RelativePath path = PathOf(r[1]);
            // A made temporary entry that no replacement consumed is removed whole.
            if (IsTemporary(path))
                target.RemoveTree(path);
        }
    }
}

void SyncFolder(int folder)
{
    if (fsync(folder) != 0)
        throw InstallError("cannot write the installer's state folder to disk: " + Reason());
}

void Unlink(int folder, const char* name)
{
    // ENOENT is accepted, so removing a file that is already gone, as in a second recovery,
    // succeeds; the folder is synced either way.
    if (unlinkat(folder, name, 0) != 0 && errno != ENOENT)
        throw InstallError(std::string("cannot remove the installer's ") + name + ": " + Reason());
    SyncFolder(folder);
}

}  // namespace

const RelativePath& CInstallState::Folder()
{
    static const RelativePath kFolder = {"var", "lib", "toravex-updater"};
    return kFolder;
}

CInstallState::CInstallState(TargetFolder& target) : mTarget(target)
{
    // An existing folder keeps whatever mode it has, which the check on the opened descriptor
    // below examines.
    mTarget.MakeDirectory(Folder(), 0700);
    const CDescriptor folder = mTarget.OpenFolder(Folder());
    struct stat status{};
    if (fstat(folder.Get(), &status) != 0)
        throw InstallError("cannot look at the installer's state folder: " + Reason());
    // As root, the journal's records decide what is renamed and removed: nobody else may write them.
    if (status.st_uid != geteuid() || (status.st_mode & 077) != 0)
        throw InstallError("the installer's state folder " + ToText(Folder()) + " in the target is not private");
    // The lock lives as long as mLock: closing the descriptor drops the flock.
    mLock.Reset(openat(folder.Get(), "lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    int locked = -1;
    // When openat fails, locked stays -1 and the throw below reports openat's errno; flock is
    // retried only on EINTR.
    while (mLock.Get() >= 0 && (locked = flock(mLock.Get(), LOCK_EX)) != 0 && errno == EINTR)
    {
    }
    if (locked != 0)
        throw InstallError("cannot lock the installer's state folder: " + Reason());
}

std::vector<std::string> CInstallState::Recover()
{
    std::vector<std::string> notes;
    const CDescriptor folder = mTarget.OpenFolder(Folder());
    bool exists = false;
    // A committed run leaves only the cleanup list, since Commit() renames the journal to it; an
    // uncommitted run leaves only the journal.
    const std::vector<Record> cleanup = ReadRecords(folder.Get(), kCleanup, exists);
    if (exists)
    {
        CleanUpRecords(mTarget, cleanup);
        // The list is removed only after all its records were acted on; a throw leaves it for the
        // next start.
        Unlink(folder.Get(), kCleanup);
        notes.push_back("finished the cleanup of an interrupted installation");
    }
    const std::vector<Record> journal = ReadRecords(folder.Get(), kJournal, exists);
    if (exists)
    {
        RollBackRecords(mTarget, journal);
        Unlink(folder.Get(), kJournal);
        notes.push_back("rolled back an unfinished installation");
    }
    for (const auto& name : mTarget.List(Folder()))
        if (boost::starts_with(name, kStagingPrefix))
            mTarget.RemoveTree(Child(Folder(), name));
    return notes;
}

std::string CInstallState::MakeStaging()
{
    const CDescriptor folder = mTarget.OpenFolder(Folder());
    for (;;)
    {
        // Takes TemporaryName() without kTemporaryPrefix and puts kStagingPrefix in front, which
        // is how Recover() tells staging folders apart; on EEXIST another name is drawn.
        const std::string name = kStagingPrefix + mTarget.TemporaryName().substr(std::strlen(kTemporaryPrefix));
        if (mkdirat(folder.Get(), name.c_str(), 0700) == 0)
            return name;
        if (errno != EEXIST)
            throw InstallError("cannot make a private staging folder: " + Reason());
    }
}

CJournal::CJournal(TargetFolder& target) : mTarget(target)
{
    const CDescriptor folder = mTarget.OpenFolder(CInstallState::Folder());
    // O_EXCL fails when a journal exists, so an earlier run's records are never appended to;
    // O_APPEND keeps every write at the end.
    mFile.Reset(openat(folder.Get(), kJournal, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (mFile.Get() < 0)
        throw InstallError("cannot start the installer's journal: " + Reason());
}

CJournal::~CJournal()
{
    if (mCommitted)
        return;
    try
    {
        mFile.Reset();
        const CDescriptor folder = mTarget.OpenFolder(CInstallState::Folder());
        bool exists = false;
        // Rolls back from the file rather than from memory, so exactly the complete records on
        // disk are undone.
        RollBackRecords(mTarget, ReadRecords(folder.Get(), kJournal, exists));
        Unlink(folder.Get(), kJournal);
    }
    catch (const std::exception&)
    {
        // The journal stays; the next start of the installer rolls back.
    }
}

void CJournal::Append(const std::vector<std::string>& fields)
{
    std::string line;
    for (const auto& field : fields)
        line += (line.empty() ? "" : "\t") + Encoded(field);
    line += '\n';
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0)
    {
        // write() may take fewer bytes than asked, hence the loop; a zero return is treated as a
        // failure rather than retried.
        const ssize_t written = write(mFile.Get(), data, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            throw InstallError("cannot write the installer's journal: " + Reason());
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

void CJournal::Creating(const RelativePath& path)
{
    Append({"made", ToText(path)});
}

void CJournal::Replacing(const RelativePath& destination, const RelativePath& temporary, const RelativePath& backup)
{
    Append({"replace", ToText(destination), ToText(temporary), backup.empty() ? "" : ToText(backup)});
}

void CJournal::Exchanging(const RelativePath& folder, const RelativePath& sibling,
                          std::pair<std::uint64_t, std::uint64_t> identity)
{
    Append({"exchange", ToText(folder), ToText(sibling), std::to_string(identity.first), std::to_string(identity.second)});
}

void CJournal::Sync()
{
    if (fsync(mFile.Get()) != 0)
        throw InstallError("cannot write the installer's journal to disk: " + Reason());
}

void CJournal::Commit()
{
    Sync();
    const CDescriptor folder = mTarget.OpenFolder(CInstallState::Folder());
    // A rename within one folder is atomic, so after a crash recovery finds either the journal or
    // the cleanup list.
    if (renameat(folder.Get(), kJournal, folder.Get(), kCleanup) != 0)
        throw InstallError("cannot commit the installer's journal: " + Reason());
    // Set before the folder sync, so a failing sync throws without the destructor rolling back a
    // rename that has already happened.
    mCommitted = true;
    SyncFolder(folder.Get());
}

void CJournal::CleanUp()
{
    const CDescriptor folder = mTarget.OpenFolder(CInstallState::Folder());
    bool exists = false;
    CleanUpRecords(mTarget, ReadRecords(folder.Get(), kCleanup, exists));
    Unlink(folder.Get(), kCleanup);
}

}  // namespace Toravex::PackageInstaller
