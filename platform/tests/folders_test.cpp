/*
 * Tests the per-user folders and the file lock. It covers how the downloads folder depends on
 * XDG_CACHE_HOME, and owner-only creation of missing folder levels with errors that name a
 * blocking file. It also covers the exclusive lock's Busy, Acquired-after-release and Failed
 * results.
 */
#include "platform/FileLock.h"
#include "platform/Folders.h"
#include "testsupport/TempDir.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <vector>

namespace fs = boost::filesystem;
using namespace Toravex::Platform;
using Toravex::Testing::TempHome;

TEST(Folders, DownloadsFolderFollowsTheCacheVariable)
{
    TempHome home;  // HOME is a fresh folder, XDG_CACHE_HOME unset
    const std::string base = home.Path().string();
    struct Case { std::optional<std::string> cache; std::string expected; };
    // Only an absolute XDG_CACHE_HOME is used. Unset, empty and relative values all fall back to
    // HOME/.cache.
    const std::vector<Case> cases = {
        {std::nullopt, base + "/.cache/toravex-updater/downloads"},
        {"", base + "/.cache/toravex-updater/downloads"},
        {"relative/cache", base + "/.cache/toravex-updater/downloads"},
        {"/var/cache/me", "/var/cache/me/toravex-updater/downloads"},
    };
    for (const auto& c : cases)
    {
        if (c.cache)
            setenv("XDG_CACHE_HOME", c.cache->c_str(), 1);
        else
            unsetenv("XDG_CACHE_HOME");
        EXPECT_EQ(DownloadsFolder(), c.expected) << c.cache.value_or("<unset>");
    }
    unsetenv("XDG_CACHE_HOME");
    // With the variable unset, the helper's downloads path must agree with DownloadsFolder.
    EXPECT_EQ(home.Downloads().string(), DownloadsFolder());
}

TEST(Folders, CreatePrivateFolderMakesEachMissingLevelPrivate)
{
    TempHome home;
    const fs::path existing = home.Path() / "shared";
    fs::create_directories(existing);
    // Giving the existing level 0755 shows that only levels the call creates get 0700.
    fs::permissions(existing, fs::perms(0755));
    const fs::path folder = existing / "a" / "b";
    std::string error;
    ASSERT_TRUE(CreatePrivateFolder(folder.string(), error)) << error;
    EXPECT_EQ(fs::status(existing / "a").permissions(), fs::perms(0700));
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms(0700));
    EXPECT_EQ(fs::status(existing).permissions(), fs::perms(0755));  // an existing level is left alone
    EXPECT_TRUE(CreatePrivateFolder(folder.string(), error)) << "an existing folder is fine";

    Toravex::Testing::WriteFile(home.Path() / "file", "x");
    // Both a file as the target and a file as a middle level fail. For "file/below" the mkdir of
    // the full path fails, and its error text still contains the file's path.
    for (const fs::path& blocked : {home.Path() / "file", home.Path() / "file" / "below"})
    {
        error.clear();
        EXPECT_FALSE(CreatePrivateFolder(blocked.string(), error)) << blocked;
        EXPECT_NE(error.find((home.Path() / "file").string()), std::string::npos) << error;
    }
}

TEST(FileLock, SecondHolderOfOneFileIsRefusedUntilTheFirstLetsGo)
{
    TempHome home;
    const std::string path = (home.Path() / "SKU.lock").string();
    std::string error;
    FileLock first;
    FileLock second;
    EXPECT_EQ(first.Acquire(path, error), FileLock::Acquired) << error;
    // Two FileLock objects in one process conflict, because flock locks belong to each open file
    // description.
    EXPECT_EQ(second.Acquire(path, error), FileLock::Busy);
    first.Release();
    EXPECT_EQ(second.Acquire(path, error), FileLock::Acquired) << error;
    {
        FileLock scoped;
        EXPECT_EQ(scoped.Acquire((home.Path() / "other.lock").string(), error), FileLock::Acquired);
    }
    // first was released above, and it can take other.lock only because scoped's destructor has
    // run.
    EXPECT_EQ(first.Acquire((home.Path() / "other.lock").string(), error), FileLock::Acquired)
        << "destruction releases the lock";
    // A missing parent folder makes open fail, and the error text begins with the path.
    EXPECT_EQ(first.Acquire((home.Path() / "missing" / "SKU.lock").string(), error), FileLock::Failed);
    EXPECT_NE(error.find("missing"), std::string::npos) << error;
}
