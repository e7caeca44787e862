/*
 * Checks that ReadOsReleaseFile turns the VERSION_ID line into major, minor and patch, writing
 * each case to one temporary file. Quotes are dropped, "22.04" gives minor 4 and a fourth part is
 * ignored. A part that is not a number leaves it and the rest at zero, and a missing line or file
 * gives zeros.
 */
#include "platform/OsVersion.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <vector>

namespace fs = boost::filesystem;
using Toravex::Platform::OsVersion;

TEST(OsVersion, ReadsVersionIdAsUpToThreeIntegers)
{
    struct Case { std::string content; OsVersion expected; };
    const std::vector<Case> cases = {
        {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\n", {12, 0, 0}},
        {"VERSION_ID=22.04\n", {22, 4, 0}},
        {"VERSION_ID='3.18.4'\n", {3, 18, 4}},
        {"VERSION_ID=\"1.2.3.4\"\n", {1, 2, 3}},
        {"VERSION_ID=\"rolling\"\n", {0, 0, 0}},
        {"VERSION_ID=\"7.x\"\n", {7, 0, 0}},
        {"NAME=Arch\n", {0, 0, 0}},
        {"", {0, 0, 0}},
    };
    // One file is rewritten for each case and removed after the loop, so the path below it cannot
    // exist.
    const fs::path file = fs::temp_directory_path() / fs::unique_path("os-release-%%%%%%");
    for (const auto& c : cases)
    {
        std::ofstream(file.string()) << c.content;
        const OsVersion version = Toravex::Platform::ReadOsReleaseFile(file.string());
        EXPECT_EQ(version.major, c.expected.major) << c.content;
        EXPECT_EQ(version.minor, c.expected.minor) << c.content;
        EXPECT_EQ(version.patch, c.expected.patch) << c.content;
    }
    fs::remove(file);

    const OsVersion missing = Toravex::Platform::ReadOsReleaseFile((file / "none").string());
    EXPECT_EQ(missing.major + missing.minor + missing.patch, 0);
}
