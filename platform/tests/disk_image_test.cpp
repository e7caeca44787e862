/*
 * Tests the disk image support: where mount points are placed, how they are reserved and held by
 * lock files, and how runs that died are cleaned up. It also checks how the unpacked size of an
 * image is summed, how attaching unpacks an image's volume into a mount point and how detaching
 * removes it. Images are built from small folder trees with the test support helpers, or copied
 * from fixtures, inside temporary folders and homes.
 */
#include "platform/DiskImage.h"
#include "platform/FileLock.h"

#include "testsupport/DiskImages.h"
#include "testsupport/TempDir.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <set>
#include <vector>

namespace fs = boost::filesystem;
using namespace Toravex::Platform;
using namespace Toravex::Testing;

namespace {

// Lists only the top level of the folder, as file names, so tests can compare exact sets.
std::set<std::string> Names(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// A folder with a package at its top and a file in a subfolder.
void LayVolume(const fs::path& contents)
{
    fs::create_directories(contents / "sub");
    WriteFile(contents / "Product.pkg", "package");
    WriteFile(contents / "sub" / "notes.txt", "notes");
}

}  // namespace

// The mount base follows XDG_CACHE_HOME as the cache folder does and ignores XDG_RUNTIME_DIR. A
// reservation leaves no mount point after release, and the folder holding mount points gets mode
// 0700.
TEST(DiskImage, MountBaseIsOnDiskAndPrivateToTheUser)
{
    struct Case
    {
        std::optional<std::string> runtime, cache;
        std::string expected;  // below the test's HOME; "R" and "C" stand for the two folders
    };
    // The runtime folder is a small tmpfs: never used, whether set or not.
    const std::vector<Case> cases = {
        {"R", "C", "C/toravex-updater/volumes/updatemanager"},
        {std::nullopt, "C", "C/toravex-updater/volumes/updatemanager"},
        {"R", std::nullopt, "home/.cache/toravex-updater/volumes/updatemanager"},
        {"", std::nullopt, "home/.cache/toravex-updater/volumes/updatemanager"},
        {std::nullopt, "relative/cache", "home/.cache/toravex-updater/volumes/updatemanager"},
    };
    for (const Case& c : cases)
    {
        TempDir root;
        const auto inRoot = [&](const std::optional<std::string>& name) -> std::optional<std::string> {
            // Only the markers "R" and "C" become absolute folders under root. Other values,
            // including "" and the relative path, pass through as given.
            return name == "R" || name == "C" ? (root / *name).string() : name;
        };
        fs::create_directories(root / "home");
        ScopedVariable home("HOME", (root / "home").string());
        ScopedVariable runtime("XDG_RUNTIME_DIR", inRoot(c.runtime));
        ScopedVariable cache("XDG_CACHE_HOME", inRoot(c.cache));

        const fs::path base = DiskImageMountBase();
        EXPECT_EQ(base, root / c.expected);
        std::string error;
        // In a fresh root the first reservation gets the unsuffixed name, so it equals the base.
        EXPECT_EQ(ReserveMountPoint(error), base.string()) << error;
        ReleaseMountPoint(base.string());
        // Reserving hands out the path without creating the mount point itself.
        EXPECT_FALSE(fs::exists(base));
        struct stat info{};
        ASSERT_EQ(stat(base.parent_path().c_str(), &info), 0);
        // The volumes folder that holds the mount points must be owner-only.
        EXPECT_EQ(info.st_mode & 0777, 0700u) << c.expected;
    }
}

// Each reserved name is held through a lock file beside it. RemoveStaleVolumes deletes mount trees
// and dot-prefixed unpacking folders whose lock is not held, even read-only ones, and keeps the
// lock files and everything whose lock is held.
TEST(DiskImage, MountPointsAreHeldAndWhatDeadRunsLeftIsRemoved)
{
    TempHome home;
    const fs::path volumes = home.Path() / ".cache" / "toravex-updater" / "volumes";
    std::string error;
    const std::string first = ReserveMountPoint(error);
    ASSERT_EQ(first, (volumes / "updatemanager").string()) << error;
    // The test makes the folder itself, since reserving does not.
    fs::create_directories(first);

    // Left by runs that were killed: a tree in use, an unpacking folder, and their locks' files.
    fs::create_directories(volumes / "updatemanager-1" / "sub");
    WriteFile(volumes / "updatemanager-1" / "sub" / "Product.pkg", "package");
    fs::create_directories(volumes / ".updatemanager-2.a1B2c3" / "partial");
    // A read-only inner folder checks that cleanup can still delete it.
    fs::permissions(volumes / ".updatemanager-2.a1B2c3" / "partial", fs::owner_read | fs::owner_exe);
    WriteFile(volumes / "updatemanager-1.lock", "");
    // Held by another live updater (here, a lock of this process) with its unpacking folder.
    fs::create_directories(volumes / "updatemanager-3");
    fs::create_directories(volumes / ".updatemanager-3.Zz9Yy8");
    FileLock live;
    ASSERT_EQ(live.Acquire((volumes / "updatemanager-3.lock").string(), error), FileLock::Acquired) << error;

    RemoveStaleVolumes();
    // Both stale trees are gone and the -3 entries stay. updatemanager-2.lock, which the test
    // never wrote, is expected to exist afterwards too.
    EXPECT_EQ(Names(volumes), (std::set<std::string>{"updatemanager", "updatemanager.lock", "updatemanager-1.lock",
                                                     "updatemanager-2.lock", "updatemanager-3",
                                                     ".updatemanager-3.Zz9Yy8", "updatemanager-3.lock"}));

    // A held name is skipped; a stale one is taken and its leftover tree removed.
    fs::create_directories(volumes / "updatemanager-1" / "old");
    // updatemanager is held, so the lowest free suffix, -1, is handed out, and the "old" tree just
    // made there is removed.
    const std::string second = ReserveMountPoint(error);
    EXPECT_EQ(second, (volumes / "updatemanager-1").string()) << error;
    EXPECT_FALSE(fs::exists(second));

    // Let go, the tree stays until a run that finds it unheld removes it.
    ReleaseMountPoint(first);
    EXPECT_TRUE(fs::exists(first));
    RemoveStaleVolumes();
    EXPECT_FALSE(fs::exists(first));
    // With first's tree gone and its lock free, the unsuffixed name is handed out again.
    EXPECT_EQ(ReserveMountPoint(error), first);
    ReleaseMountPoint(first);
    ReleaseMountPoint(second);

    // A volumes folder that cannot be made.
    WriteFile(home.Path() / "not-a-folder", "a file");
    // A cache variable that names a file makes the volumes folder impossible to create. The result
    // is an empty path and an error that names the file.
    ScopedVariable cache("XDG_CACHE_HOME", (home.Path() / "not-a-folder").string());
    EXPECT_EQ(ReserveMountPoint(error), "");
    EXPECT_NE(error.find("not-a-folder"), std::string::npos) << error;
}

// UnpackedImageSize returns true with the summed size of the listed files, or false for an image
// it cannot list. For the built ISO the sum is 100000 + 23456 = 123456.
TEST(DiskImage, UnpackedSizeIsTheSumOfTheListedFiles)
{
    TempDir root;
    fs::create_directories(root / "contents" / "sub");
    WriteFile(root / "contents" / "a", std::string(100000, 'a'));
    WriteFile(root / "contents" / "sub" / "b", std::string(23456, 'b'));
    MakeIsoImage(root / "image.iso", root / "contents");
    WriteFile(root / "garbage.dmg", std::string(4096, 'g'));

    struct Case
    {
        fs::path image;
        bool listed;
        std::int64_t size;
    };
    for (const Case& c : {Case{root / "image.iso", true, 123456}, Case{FixtureImage("gpt.dmg"), true, 534820},
                          Case{root / "garbage.dmg", false, 0}, Case{root / "missing.dmg", false, 0}})
    {
        SCOPED_TRACE(c.image.string());
        // Starts at -1 so that a success which never set the size fails the check.
        std::int64_t size = -1;
        EXPECT_EQ(UnpackedImageSize(c.image.string(), size), c.listed);
        if (c.listed)
        {
            EXPECT_EQ(size, c.size);
        }
    }
}

// Each case builds or copies an image, attaches it to volumes/updatemanager and checks the names
// at the top of the mount point. A failed attach must leave the volumes folder as it was. A
// successful detach must remove the mount point entirely.
TEST(DiskImage, AttachUnpacksTheVolumeAndDetachRemovesIt)
{
    enum class Image { Iso, HfsPlus, Udif, Garbage, Missing };
    struct Case
    {
        std::string name;  // of the image file
        Image image;
        std::string fixture;  // for Udif
        bool attached;
        std::set<std::string> top;  // names that must be at the top of the mount point
        // When true, the mount point exists before attaching. The attach must then fail with
        // kAttachFolderError and leave the folder empty.
        bool existingMountPoint = false;
    };
    const std::vector<Case> cases = {
        {"Product.dmg", Image::Iso, "", true, {"Product.pkg", "sub"}},
        {"My Images/Product 1.dmg", Image::Iso, "", true, {"Product.pkg", "sub"}},
        // HFS+ lists everything under the volume's name: that folder is lifted to the top.
        {"Product.dmg", Image::HfsPlus, "", true, {"Product.pkg", "sub"}},
        {"gpt.dmg", Image::Udif, "gpt.dmg", true, {".DS_Store", ".journal"}},
        // Two partitions: 7-Zip hands out each partition as a file; nothing is lifted.
        {"mbr.dmg", Image::Udif, "compression-zlib.dmg", true, {"2.Windows_FAT_16", "3.Windows_FAT_16"}},
        {"Product.dmg", Image::Garbage, "", false, {}},
        {"Product.dmg", Image::Missing, "", false, {}},
        {"Product.dmg", Image::Iso, "", false, {}, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name + (c.fixture.empty() ? "" : " from " + c.fixture));
        TempDir root;
        const fs::path image = root / c.name;
        // Creates "My Images" for the case whose image path contains a folder and a blank.
        fs::create_directories(image.parent_path());
        LayVolume(root / "contents");
        switch (c.image)
        {
            case Image::Iso: MakeIsoImage(image, root / "contents"); break;
            case Image::HfsPlus: MakeHfsPlusImage(image, root / "contents", "Toravex Product"); break;
            case Image::Udif: fs::copy_file(FixtureImage(c.fixture), image); break;
            case Image::Garbage: WriteFile(image, std::string(4096, 'g')); break;
            case Image::Missing: break;
        }
        const fs::path volumes = root / "volumes";
        const fs::path mountPoint = volumes / "updatemanager";
        fs::create_directories(volumes);
        if (c.existingMountPoint)
            fs::create_directories(mountPoint);

        const int status = AttachDiskImage(image.string(), mountPoint.string());
        if (!c.attached)
        {
            EXPECT_NE(status, 0);
            // Nothing is left beside the mount point; one that was there already is untouched.
            EXPECT_EQ(Names(volumes), c.existingMountPoint ? std::set<std::string>{"updatemanager"}
                                                           : std::set<std::string>{});
            if (c.existingMountPoint)
            {
                EXPECT_EQ(status, kAttachFolderError);
                EXPECT_TRUE(fs::is_empty(mountPoint));
            }
            continue;
        }
        ASSERT_EQ(status, 0);
        EXPECT_EQ(Names(volumes), std::set<std::string>{"updatemanager"});
        const std::set<std::string> names = Names(mountPoint);
        for (const std::string& name : c.top)
            EXPECT_EQ(names.count(name), 1u) << name;
        // Fixture images carry files of their own, so for them only the listed names are required.
        // Built images must match the listed names exactly and keep their file contents.
        if (c.image != Image::Udif)
        {
            EXPECT_EQ(names, c.top);
            EXPECT_EQ(ReadFile(mountPoint / "Product.pkg"), "package");
            EXPECT_EQ(ReadFile(mountPoint / "sub" / "notes.txt"), "notes");
        }

        EXPECT_EQ(DetachDiskImage(mountPoint.string()), 0);
        // symlink_status makes even a dangling link left at the mount point count as present.
        EXPECT_FALSE(fs::exists(fs::symlink_status(mountPoint)));
    }
}

// Detaching deletes read-only and permissionless folders, removes links without touching their
// targets, and returns 0 for a mount point that is already gone.
TEST(DiskImage, DetachRemovesReadOnlyFoldersAndNeverFollowsLinks)
{
    TempDir root;
    const fs::path outside = root / "outside";
    fs::create_directories(outside);
    WriteFile(outside / "keep.txt", "keep");
    const fs::path mountPoint = root / "updatemanager";
    fs::create_directories(mountPoint / "locked" / "inner");
    WriteFile(mountPoint / "locked" / "inner" / "file", "x");
    fs::create_directory_symlink(outside, mountPoint / "folder-link");
    fs::create_symlink(outside / "keep.txt", mountPoint / "file-link");
    fs::permissions(mountPoint / "locked" / "inner", fs::owner_read | fs::owner_exe);
    // With no permissions on "locked", removal cannot enter it as it stands.
    fs::permissions(mountPoint / "locked", fs::no_perms);

    EXPECT_EQ(DetachDiskImage(mountPoint.string()), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(mountPoint)));
    EXPECT_EQ(ReadFile(outside / "keep.txt"), "keep");
    EXPECT_EQ(DetachDiskImage(mountPoint.string()), 0);  // nothing there: gone already

    // The seam replaces the removal, and an empty one restores it.
    fs::create_directories(mountPoint);
    // The detacher's status is returned as is, and the folder is left in place.
    SetDiskImageDetacher([](const std::string&) { return 16; });
    EXPECT_EQ(DetachDiskImage(mountPoint.string()), 16);
    EXPECT_TRUE(fs::exists(mountPoint));
    SetDiskImageDetacher(nullptr);
    EXPECT_EQ(DetachDiskImage(mountPoint.string()), 0);
}

// A set TORAVEX_PACKAGE_INSTALLER wins. When it is unset, the build-time UPDATER_PACKAGE_INSTALLER
// value is used.
TEST(DiskImage, PackageInstallerPathCanBeNamedInTheEnvironment)
{
    {
        ScopedVariable named("TORAVEX_PACKAGE_INSTALLER", std::string("/build/tree/package-installer"));
        EXPECT_EQ(PackageInstallerPath(), "/build/tree/package-installer");
    }
    ScopedVariable unset("TORAVEX_PACKAGE_INSTALLER", std::nullopt);
    EXPECT_EQ(PackageInstallerPath(), UPDATER_PACKAGE_INSTALLER);
}
