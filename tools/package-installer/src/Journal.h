#pragma once

#include "Descriptor.h"
#include "TargetFolder.h"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Toravex::PackageInstaller {

// The installer's own folder in a target, "var/lib/toravex-updater" (mode 0700). It holds:
//   "lock"      flock()ed by the one installer working on the target;
//   "journal"   what an unfinished installation has changed, to roll it back;
//   "cleanup"   what a finished installation has left to remove (the journal, renamed: the
//               installation's commit);
//   "staging-*" private folders for a run's Payloads.
// Whoever holds the lock owns all of them, so anything found there at start is a dead run's.
class CInstallState
{
public:
    // Makes the folder when it is missing and waits for its lock. Throws InstallError when the
    // folder cannot be made or is not private to the user who runs the installer.
    explicit CInstallState(TargetFolder& target);
    CInstallState(const CInstallState&) = delete;
    CInstallState& operator=(const CInstallState&) = delete;

    static const RelativePath& Folder();

    // Makes the target consistent after a run that was killed: finishes a committed
    // installation's cleanup, rolls back an unfinished one (old files back, new ones and
    // temporary entries removed, folders exchanged back) and removes staging folders. Returns
    // one note per thing it did. Throws InstallError when a step fails; the journal then stays for
    // the next try.
    std::vector<std::string> Recover();

    // A fresh private staging folder, as a name in Folder().
    std::string MakeStaging();

private:
    TargetFolder& mTarget;
    CDescriptor mLock;
};

// One installation's journal. Every record is written before the change it describes, so that
// RollBack() can undo whatever part of it happened:
//   made PATH                        an entry that this installation creates;
//   replace DEST TEMPORARY BACKUP    TEMPORARY is about to replace DEST; BACKUP ("" when DEST is
//                                    new) is about to become a hard link of the old DEST;
//   exchange FOLDER SIBLING DEV INO  the new tree SIBLING (its identity) is about to swap places
//                                    with FOLDER.
class CJournal : public ICreationLog
{
public:
    // Starts the journal; throws InstallError when one exists already.
    explicit CJournal(TargetFolder& target);
    // Rolls the installation back unless it was committed; never throws.
    ~CJournal() override;
    CJournal(const CJournal&) = delete;
    CJournal& operator=(const CJournal&) = delete;

    void Creating(const RelativePath& path) override;
    void Replacing(const RelativePath& destination, const RelativePath& temporary, const RelativePath& backup);
    void Exchanging(const RelativePath& folder, const RelativePath& sibling, std::pair<std::uint64_t, std::uint64_t> identity);
    // Makes the records so far durable.
    void Sync();
    // The point of no return: the journal becomes the cleanup list, durably.
    void Commit();
    // Removes the backups and old trees that a committed installation left, then the list.
    void CleanUp();

private:
    void Append(const std::vector<std::string>& fields);

    TargetFolder& mTarget;
    CDescriptor mFile;
    bool mCommitted = false;
};

}  // namespace Toravex::PackageInstaller
