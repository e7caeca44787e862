/*
 * Drives Installer::Run through a table of disk-image jobs and checks the status it ends with, the
 * log, which mount point under the cache's volumes folder was used and freed, and what the package
 * installer or the desktop opener received. Seams swaps in a recording privileged runner and, when
 * asked, a failing detacher for the length of one case. InstallOpener puts a scripted xdg-open
 * first on PATH that appends each path it gets to a record file. Each case builds its own
 * temporary root, environment variables and held mount-point locks, so no case sees another's
 * state. A second test checks that mounting onto an existing folder and unmounting a missing one
 * are refused with a log line.
 */
#include "install/Installer.h"
#include "platform/DiskImage.h"
#include "platform/FileLock.h"
#include "platform/Folders.h"
#include "testsupport/DiskImages.h"
#include "testsupport/LogCapture.h"
#include "testsupport/TempDir.h"

#include <boost/filesystem.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

namespace fs = boost::filesystem;
using namespace Toravex::UpdateManager;
using namespace Toravex::Testing;
using testing::HasSubstr;

namespace {

// Passed to the job through TORAVEX_PACKAGE_INSTALLER, and the runner below recognises silent
// installs by the command prefix built from it.
const std::string kPackageInstaller = "/opt/toravex/package-installer";
// A silent install is expected to be exactly this prefix followed by the package path, e.g. the
// prefix plus "<mount point>/Product.pkg".
const std::string kSilentCommand = kPackageInstaller + " -verboseR -target / -pkg ";

// What the job's `file` is.
enum class Source
{
    // No file is created, so the job finds nothing to install and falls back to UpdateNeeded.
    Missing,
    Iso,       // an ISO 9660 image of `volume`
    HfsPlus,   // a bare HFS+ volume holding `volume`
    UdifGpt,   // the real gpt.dmg: one HFS+ volume, no package
    UdifMbr,   // the real compression-zlib.dmg: two FAT partitions, no package
    Garbage,   // bytes that are no image
    Folder,    // a folder
    LinkLoop,  // a link to itself: its status cannot be read
};

// What the privileged helper was asked to run, with what the named package held at that moment
// and the order in which its folder listed its entries.
struct HelperCall
{
    std::string command;
    std::string content;
    // Filled by listing the package's parent folder at call time, so kFirstListed cases can learn
    // which .pkg came first in that folder's order.
    std::vector<std::string> listing;
};

// The privileged helper and the detacher are replaced for one job and restored afterwards.
class Seams
{
public:
    // The runner captures this, so a Seams must outlive the job's Run; whatever it records, it
    // answers with helperSays as the helper's verdict.
    Seams(bool helperSays, bool detachFails)
    {
        Installer::SetPrivilegedRunner([this, helperSays](const std::string& command) {
            HelperCall call{command, "", {}};
            // Only commands that start with the silent prefix are inspected; any other command is
            // still recorded, with empty content and listing.
            if (command.compare(0, kSilentCommand.size(), kSilentCommand) == 0)
            {
                // Whatever follows the prefix is taken as the package path.
                const fs::path package = command.substr(kSilentCommand.size());
                // Content is read only from a regular file, so a bundle-form package (a folder)
                // leaves it empty.
                if (fs::is_regular_file(package))
                    call.content = ReadFile(package);
                // Listing the parent folder while the volume is still mounted shows the package
                // was reachable at the moment the helper ran.
                for (const auto& entry : fs::directory_iterator(package.parent_path()))
                    call.listing.push_back(entry.path().filename().string());
            }
            calls.push_back(call);
            return helperSays;
        });
        // The substitute detacher answers 16 for every path, which the job logs as "(returned 16)"
        // and which leaves the mount point folder behind.
        if (detachFails)
            Toravex::Platform::SetDiskImageDetacher([](const std::string&) { return 16; });
    }
    // Both seams are reset to nullptr, so the next case starts with the real runner and detacher.
    ~Seams()
    {
        Installer::SetPrivilegedRunner(nullptr);
        Toravex::Platform::SetDiskImageDetacher(nullptr);
    }

    std::vector<HelperCall> calls;
};

// Lays `paths` below `folder`; a file holds "package " and its own path.
void LayVolume(const fs::path& folder, const std::vector<std::string>& paths)
{
    fs::create_directories(folder);
    for (const std::string& path : paths)
    {
        fs::create_directories((folder / path).parent_path());
        // Each file holds "package " plus its relative path, e.g. "package Product.pkg", which the
        // silent check later compares against what the helper read.
        WriteFile(folder / path, "package " + path);
    }
}

// The volume is laid in scratch for every source, but only Iso and HfsPlus build the image from
// it; the UDIF fixtures are copied as they are, and Missing leaves file absent while its parent
// folder exists.
void MakeSource(Source source, const fs::path& file, const std::vector<std::string>& volume, const fs::path& scratch)
{
    fs::create_directories(file.parent_path());
    LayVolume(scratch, volume);
    switch (source)
    {
        case Source::Missing: break;
        case Source::Iso: MakeIsoImage(file, scratch); break;
        case Source::HfsPlus: MakeHfsPlusImage(file, scratch, "Toravex Product"); break;
        case Source::UdifGpt: fs::copy_file(FixtureImage("gpt.dmg"), file); break;
        case Source::UdifMbr: fs::copy_file(FixtureImage("compression-zlib.dmg"), file); break;
        // 4096 'g' bytes: a file that can be read but holds no image.
        case Source::Garbage: WriteFile(file, std::string(4096, 'g')); break;
        case Source::Folder: fs::create_directories(file); break;
        // Because the link points at itself, querying its status fails with a filesystem error
        // instead of reporting a missing file.
        case Source::LinkLoop: fs::create_symlink(file, file); break;
    }
}

// The folder's entries, without the mount points' lock files.
std::set<std::string> Names(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().extension() != ".lock")
            names.insert(entry.path().filename().string());
    return names;
}

// Which paths the desktop refuses to open, as when no application handles a type.
enum class Opener
{
    OpensAll,
    RefusesFiles,  // opens folders only
    RefusesAll,
};

// A stand-in for xdg-open, first on PATH, that adds the path it is given to `record`, one a line,
// and answers as `opener` says.
void InstallOpener(const fs::path& bin, const fs::path& record, Opener opener)
{
    fs::create_directories(bin);
    // The shell condition decides refusal: "false" refuses nothing, the -d test refuses anything
    // that is not a folder, and "true" refuses everything; a refusal exits with 3.
    const std::string refuse = opener == Opener::OpensAll ? "false" : opener == Opener::RefusesFiles ? "[ ! -d \"$1\" ]" : "true";
    // The path is appended before the exit, so the record lists every path tried, the refused ones
    // included.
    WriteFile(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record.string() + "'\nif " + refuse +
                                    "; then exit 3; fi\n");
    // Execute bits are needed for the PATH lookup to run the script.
    fs::permissions(bin / "xdg-open", fs::owner_all | fs::group_read | fs::group_exe | fs::others_read | fs::others_exe);
}

}  // namespace

TEST(DiskImageInstall, RunMountsInstallsAndUnmounts)
{
    const std::string kJobFile = "=";     // `installed`: the job's file itself is the package
    const std::string kFirstListed = "*"; // `installed`: the first "pkg" file in listing order
    const std::string kFolder = "/";      // `installed`: the package's folder was opened after it
    struct Case
    {
        std::string label;
        std::string file;  // below the downloads folder
        Source source;
        std::vector<std::string> volume;
        bool silent;
        bool helperSays;
        int takenMountPoints;  // updatemanager, updatemanager-1, ... held by other updaters
        bool detachFails;
        UpdateStatus status;
        std::string mountPoint;  // the one mounted; empty when none is
        std::string installed;   // below the mount point, kJobFile, kFirstListed or kFolder; empty: nothing
        std::string logged;
        Opener opener = Opener::OpensAll;
        std::int64_t freeSpace = -1;  // what the volumes folder has; -1: what it really has (the volume: 19 bytes)
        bool unusableCache = false;   // the cache folder is a file
    };
    // Each row gives the label, file, source, volume contents, silent, helper verdict, held mount
    // points and detach failure, then the expected status, mount point, installed path and log
    // text, then optional opener, free space and cache flag. For example, with two held mount
    // points the job must take updatemanager-2, and with 18 bytes free against the 19-byte volume
    // nothing is mounted: a silent job fails while a non-silent one hands the image file to the
    // opener.
    const std::vector<Case> cases = {
        {"package at the top", "Product.dmg", Source::Iso, {"Product.pkg", "README.txt"}, true, true, 0, false,
         InstallComplete, "updatemanager", "Product.pkg", "/Product.pkg has  the extension pkg"},
        {"base name held", "Product.dmg", Source::Iso, {"Product.pkg"}, true, true, 1, false,
         InstallComplete, "updatemanager-1", "Product.pkg", ""},
        {"base name and -1 held", "Product.dmg", Source::Iso, {"Product.pkg"}, true, true, 2, false,
         InstallComplete, "updatemanager-2", "Product.pkg", ""},
        {"blanks in the image path", "My Downloads/Product 1.2.dmg", Source::Iso, {"Product.pkg"}, true, true, 0,
         false, InstallComplete, "updatemanager", "Product.pkg", ""},
        {"HFS+ volume folder lifted", "Product.dmg", Source::HfsPlus, {"Product.pkg", "sub/Other.pkg"}, true, true,
         0, false, InstallComplete, "updatemanager", "Product.pkg", ""},
        {"two packages", "Product.dmg", Source::Iso, {"A.pkg", "B.pkg"}, true, true, 0, false, InstallComplete,
         "updatemanager", kFirstListed, ""},
        {"package only in a subfolder", "Product.dmg", Source::Iso, {"sub/Product.pkg", "README.txt"}, true, true,
         0, false, Error, "updatemanager", "", "Error during install of "},
        {"bundle-form package", "Product.dmg", Source::Iso, {"Product.pkg/Contents/Archive.pax"}, true, true, 0,
         false, Error, "updatemanager", "", "/Product.pkg\" is a package in bundle form (a folder), which a signed "
                                            "release cannot hold"},
        {".PKG in capitals", "Product.dmg", Source::Iso, {"Product.PKG"}, true, true, 0, false, Error,
         "updatemanager", "", "/Product.PKG does not have  the extension pkg"},
        {"helper fails, image still unmounted", "Product.dmg", Source::Iso, {"Product.pkg"}, true, false, 0, false,
         Error, "updatemanager", "Product.pkg", "Error during install of "},
        {"real UDIF with HFS+, no package", "gpt.dmg", Source::UdifGpt, {}, true, true, 0, false, Error,
         "updatemanager", "", "Error during install of "},
        {"real UDIF with two partitions, no package", "Product.dmg", Source::UdifMbr, {}, true, true, 0, false,
         Error, "updatemanager", "", "Error during install of "},
        {".DMG in capitals is no disk image", "Product.DMG", Source::Iso, {"Product.pkg"}, true, true, 0, false,
         InstallComplete, "", kJobFile, ""},
        {"package given directly", "Product.pkg", Source::Garbage, {}, true, true, 0, false, InstallComplete, "",
         kJobFile, ""},
        {"file missing", "Product.dmg", Source::Missing, {}, true, true, 0, false, UpdateNeeded, "", "",
         "/Product.dmg\" does not exist"},
        {"no image, silent: never handed to the helper", "Product.dmg", Source::Garbage, {}, true, true, 0, false,
         Error, "", "", "/Product.dmg\" could not be unpacked; nothing is installed"},
        {"no room to unpack", "Product.dmg", Source::Iso, {"Product.pkg"}, true, true, 0, false, Error, "", "",
         "it needs 19 bytes, 18 bytes are free in \"", Opener::OpensAll, 18},
        {"no room to unpack, opened for the user", "Product.dmg", Source::Iso, {"Product.pkg"}, false, false, 0,
         false, InstallComplete, "", kJobFile, "it needs 19 bytes, 18 bytes are free in \"", Opener::OpensAll, 18},
        {"cache folder unusable", "Product.dmg", Source::Iso, {"Product.pkg"}, true, true, 0, false, Error, "", "",
         "Failed to run installer: no folder to unpack the image into: ", Opener::OpensAll, -1, true},
        {"no image, opened for the user", "Product.dmg", Source::Garbage, {}, false, false, 0, false,
         InstallComplete, "", kJobFile, "Failed to mount "},
        {"folder named .dmg, opened", "Product.dmg", Source::Folder, {}, false, false, 0, false, InstallComplete,
         "", kJobFile, "/Product.dmg\" is not a valid file and cannot be mounted"},
        {"package opened for the user, volume kept", "Product.dmg", Source::Iso, {"Product.pkg"}, false, false, 0,
         false, InstallComplete, "updatemanager", "Product.pkg", "Open installer "},
        {"no application for the package: its folder", "Product.dmg", Source::Iso, {"Product.pkg"}, false, false,
         0, false, InstallComplete, "updatemanager", kFolder, "(returned 3)", Opener::RefusesFiles},
        {"neither package nor folder opened", "Product.dmg", Source::Iso, {"Product.pkg"}, false, false, 0, false,
         Error, "updatemanager", kFolder, "xdg-open could not open ", Opener::RefusesAll},
        {"unmount fails after an install", "Product.dmg", Source::Iso, {"Product.pkg"}, true, true, 0, true,
         InstallComplete, "updatemanager", "Product.pkg", "\" (returned 16)"},
        {"unmount fails after an error", "Product.dmg", Source::Iso, {"Product.pkg"}, true, false, 0, true, Error,
         "updatemanager", "Product.pkg", "Could not unmount "},
        {"filesystem error fails the job", "Product.dmg", Source::LinkLoop, {}, true, true, 0, false, Error, "", "",
         "Failed to run installer: "},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        // A fresh root per case keeps downloads, cache, bin and the record file apart from every
        // other case.
        TempDir root;
        const fs::path cache = root / "cache";
        // The volumes folder below XDG_CACHE_HOME, where the job creates its mount points and
        // their lock files.
        const fs::path run = cache / "toravex-updater" / "volumes";
        const fs::path file = root / "downloads" / c.file;
        const fs::path record = root / "opened";
        fs::create_directories(run);
        // Replacing the cache folder with a plain file leaves the job no folder to unpack the
        // image into.
        if (c.unusableCache)
        {
            fs::remove_all(cache);
            WriteFile(cache, "a file");
        }
        MakeSource(c.source, file, c.volume, root / "volume");
        InstallOpener(root / "bin", record, c.opener);
        // The scoped variables are restored at the end of each iteration.
        ScopedVariable cacheHome("XDG_CACHE_HOME", cache.string());
        ScopedVariable installer("TORAVEX_PACKAGE_INSTALLER", kPackageInstaller);
        ScopedVariable path("PATH", (root / "bin").string() + ":" + std::getenv("PATH"));
        std::set<std::string> taken;
        std::vector<std::unique_ptr<Toravex::Platform::FileLock>> holders;
        // Holding the locks of the first takenMountPoints names forces the job past them, e.g. 2
        // holds updatemanager and updatemanager-1, so the job must pick updatemanager-2.
        for (int i = 0; i < c.takenMountPoints; ++i)
        {
            const std::string name = i == 0 ? "updatemanager" : "updatemanager-" + std::to_string(i);
            taken.insert(name);
            fs::create_directories(run / name);
            std::string error;
            holders.push_back(std::make_unique<Toravex::Platform::FileLock>());
            // An ASSERT here ends the whole test, since the expected mount point depends on these
            // names being held.
            ASSERT_EQ(holders.back()->Acquire((run / (name + ".lock")).string(), error),
                      Toravex::Platform::FileLock::Acquired) << error;
        }
        boost::system::error_code unreadable;
        // Read before Run so kJobFile cases can compare what the helper read; the error_code
        // overload keeps a link loop from throwing, and a folder or missing file gives an empty
        // string.
        const std::string fileContent = fs::is_regular_file(file, unreadable) ? ReadFile(file) : "";

        // The job starts at InstallInProgress, as after a finished download.
        Installer job("http://host/" + c.file, file, Unknown);
        job.SetStatus(InstallInProgress);
        job.SetSilent(c.silent);
        // Constructed after the job and destroyed at the end of the iteration, after Run has
        // returned.
        Seams seams(c.helperSays, c.detachFails);
        // A negative freeSpace keeps the real free-space query.
        if (c.freeSpace >= 0)
            Toravex::Platform::SetFreeSpaceSource([&c](const std::string&) { return c.freeSpace; });
        LogCapture log("install=debug,update_manager=debug");
        job.Run();
        const std::string output = log.Finish();
        // Reset in every iteration so a limit set for one case does not leak into the next.
        Toravex::Platform::SetFreeSpaceSource(nullptr);

        EXPECT_EQ(job.GetStatus(), c.status);
        // Every outcome, success or failure, must leave progress at -1.
        EXPECT_EQ(job.GetProgress(), -1.0);
        if (!c.logged.empty())
        {
            EXPECT_THAT(output, HasSubstr(c.logged));
        }

        const fs::path mountPoint = run / c.mountPoint;
        // With no mount point expected, the success message must be absent, which shows nothing
        // was mounted.
        if (c.mountPoint.empty())
        {
            EXPECT_THAT(output, testing::Not(HasSubstr("has been succesfully mounted.")));
        }
        else
        {
            EXPECT_THAT(output, HasSubstr("\"" + mountPoint.string() + "\" has been succesfully mounted."));
        }
        // Unmounted, nothing left beside it, and the mount points that were held are untouched.
        // What was handed to the user stays, and so does its hold, for as long as this process.
        const bool keptForTheUser = !c.silent && c.status == InstallComplete && !c.mountPoint.empty();
        std::set<std::string> left = taken;
        // A failed detach also leaves its folder behind, so it joins the expected names.
        if (c.detachFails || keptForTheUser)
            left.insert(c.mountPoint);
        // The volumes folder went away with the cache, so there is nothing to list.
        if (!c.unusableCache)
        {
            EXPECT_EQ(Names(run), left);
        }
        if (keptForTheUser)
        {
            // RemoveStaleVolumes must not take a mount point this process still holds;
            // ReleaseMountPoint then drops the hold before the next case.
            Toravex::Platform::RemoveStaleVolumes();
            EXPECT_TRUE(fs::exists(mountPoint)) << "held while this process runs";
            Toravex::Platform::ReleaseMountPoint(mountPoint.string());
        }

        // What the package installer or the opener was given.
        std::string expected;
        // Turns the installed marker into the exact path the package installer or opener should
        // have received.
        if (c.installed == kJobFile)
            expected = file.string();
        else if (c.installed == kFirstListed && !seams.calls.empty())
        {
            // The expected package is the first .pkg in the order the helper's listing saw, since
            // folder order is not fixed.
            for (const std::string& name : seams.calls[0].listing)
            {
                if (fs::path(name).extension() == ".pkg")
                {
                    expected = (mountPoint / name).string();
                    break;
                }
            }
        }
        else if (c.installed == kFolder)
            expected = (mountPoint / "Product.pkg").string() + "\n" + mountPoint.string();
        else if (!c.installed.empty())
            expected = (mountPoint / c.installed).string();

        // Non-silent jobs never call the helper; the record holds everything the opener received.
        if (!c.silent)
        {
            EXPECT_TRUE(seams.calls.empty());
            // The opener was waited for: its record is complete when the job ends.
            EXPECT_EQ(ReadFile(record), expected.empty() ? "" : expected + "\n");
            continue;
        }
        // Silent jobs never open anything for the user.
        EXPECT_EQ(ReadFile(record), "");
        // No expected path means the job stopped before reaching the helper.
        if (expected.empty())
        {
            EXPECT_TRUE(seams.calls.empty());
            continue;
        }
        ASSERT_EQ(seams.calls.size(), 1u);
        // Exactly one helper call, made of the silent prefix and the chosen path.
        EXPECT_EQ(seams.calls[0].command, kSilentCommand + expected);
        // The helper could read the package from the mounted volume at that moment.
        const std::string content =
            c.installed == kJobFile ? fileContent : "package " + fs::path(expected).filename().string();
        EXPECT_EQ(seams.calls[0].content, content);
    }
}

// Mounting onto a folder that already exists must fail and leave it empty, and unmounting a path
// that does not exist must only log.
TEST(DiskImageInstall, MountAndUnmountRefuseWhatIsNotThere)
{
    TempDir root;
    const fs::path image = root / "Product.dmg";
    const fs::path taken = root / "updatemanager";
    LayVolume(root / "volume", {"Product.pkg"});
    MakeIsoImage(image, root / "volume");
    // Creating the target folder beforehand is what makes MountVolume refuse.
    fs::create_directories(taken);

    LogCapture log("install=debug");
    EXPECT_FALSE(Installer::MountVolume(image, taken));
    EXPECT_TRUE(fs::is_empty(taken));
    Installer::UnmountVolume(root / "gone");
    const std::string output = log.Finish();
    EXPECT_THAT(output, HasSubstr("The target directory \"" + taken.string() + "\" already exists \n"));
    EXPECT_THAT(output, HasSubstr("Cannot unmount \"" + (root / "gone").string() +
                                  "\" because the directory does not exist"));
}
