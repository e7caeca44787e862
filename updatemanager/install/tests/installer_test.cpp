/*
 * Tests how an Installer derives its status and resume offset from the installed and latest
 * versions and the files in the downloads folder, how it writes and trusts its .confirm file, and
 * Check's size and MD5 helpers. Lay builds each files layout, and ScopedReleaseKey switches
 * between unsigned releases (an empty key) and signed ones, which also require a valid sha256 in
 * the confirm file. Each case uses its own TempDir, so a confirm file removed in one case cannot
 * affect another.
 */
#include "install/Check.h"
#include "install/Installer.h"
#include "testsupport/LogCapture.h"
#include "testsupport/ReleaseKey.h"
#include "testsupport/TempDir.h"

#include <boost/filesystem.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace fs = boost::filesystem;
using namespace Toravex::UpdateManager;
using Toravex::Testing::LogCapture;
using Toravex::Testing::ReadFile;
using Toravex::Testing::ScopedReleaseKey;
using Toravex::Testing::TempDir;
using Toravex::Testing::WriteFile;
using testing::HasSubstr;

namespace {

// What lies in the Downloads folder before ComputeStatus runs.
enum class Files
{
    None,                 // neither the installer nor a confirm file
    ConfirmOnly,          // a confirm file left without its installer
    Partial,              // 1000 bytes, no confirm file
    Confirmed,            // 1000 bytes, confirm records 1000
    ConfirmWrongSize,     // 1000 bytes, confirm records 999
    ConfirmNotJson,
    ConfirmWithoutSize,
    ConfirmSizeNotNumber,
    EmptyConfirmedZero,   // 0 bytes, confirm records 0
    Directory,            // a folder where the installer should be
    DirectoryWithConfirm,
    ConfirmIsFolder,      // 1000 bytes, an empty folder where the confirm file should be
};

// Pretty JSON with the size as a string, e.g. Confirm("1000") records size "1000" and checksum
// "abc".
std::string Confirm(const std::string& size)
{
    return "{\n    \"size\": \"" + size + "\",\n    \"checksum\": \"abc\"\n}\n";
}

// A public key in the form the build takes; the installer only asks whether one is set.
const std::string kSomeKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

void Lay(Files files, const fs::path& file, const fs::path& confirm)
{
    // Every layout with an installer uses 1000 bytes, so only a confirm recording "1000" matches
    // it.
    const std::string partial(1000, 'x');
    switch (files)
    {
        case Files::None: break;
        case Files::ConfirmOnly: WriteFile(confirm, Confirm("1000")); break;
        case Files::Partial: WriteFile(file, partial); break;
        case Files::Confirmed: WriteFile(file, partial); WriteFile(confirm, Confirm("1000")); break;
        case Files::ConfirmWrongSize: WriteFile(file, partial); WriteFile(confirm, Confirm("999")); break;
        case Files::ConfirmNotJson: WriteFile(file, partial); WriteFile(confirm, "size=1000"); break;
        case Files::ConfirmWithoutSize: WriteFile(file, partial); WriteFile(confirm, "{\"checksum\": \"abc\"}"); break;
        case Files::ConfirmSizeNotNumber: WriteFile(file, partial); WriteFile(confirm, Confirm("1000 bytes")); break;
        // An empty file whose confirm records 0 is still treated as a paused download, not as an
        // available installer.
        case Files::EmptyConfirmedZero: WriteFile(file, ""); WriteFile(confirm, Confirm("0")); break;
        case Files::Directory: fs::create_directories(file); break;
        case Files::DirectoryWithConfirm: fs::create_directories(file); WriteFile(confirm, Confirm("1000")); break;
        case Files::ConfirmIsFolder: WriteFile(file, partial); fs::create_directories(confirm); break;
    }
}

}  // namespace

TEST(Installer, ComputeStatusFromVersionsAndFiles)
{
    // An empty key means unsigned releases, so confirm files need no sha256.
    const ScopedReleaseKey unsignedReleases("");
    struct Case
    {
        std::string installed, latest;
        Files files;
        UpdateStatus status;
        std::int64_t startingPosition;
        std::optional<bool> confirmKept;  // empty: no confirm file was laid
        std::string logged;               // a log line that must appear
    };
    // Passed as the installed version for a product that is not installed.
    const std::string none = "not_installed";
    // For example, not installed -> 1.2 with a 1000-byte file and a confirm recording 999: the
    // confirm is removed and the download resumes at 1000 as DownloadPaused.
    const std::vector<Case> cases = {
        // Versions alone decide; no file is looked at.
        {"1.0", "", Files::ConfirmWrongSize, Unknown, 0, true, ""},
        {"1.0", "abc", Files::ConfirmWrongSize, Unknown, 0, true, ""},
        {"1.2.0", "1.2.0", Files::ConfirmWrongSize, UpToDate, 0, true, ""},
        {"2.0", "1.0", Files::Partial, UpToDate, 0, std::nullopt, ""},
        // An older installed version: the files decide.
        {none, "1.2", Files::None, UpdateNeeded, 0, std::nullopt, ""},
        {"1.0", "1.2", Files::ConfirmOnly, UpdateNeeded, 0, true, ""},
        {none, "1.2", Files::Partial, DownloadPaused, 1000, std::nullopt, ""},
        {none, "1.2", Files::Confirmed, InstallerAvailable, 0, true, ""},
        {none, "1.2", Files::ConfirmWrongSize, DownloadPaused, 1000, false, ""},
        {none, "1.2", Files::ConfirmNotJson, DownloadPaused, 1000, false, "Error reading confirm file "},
        {none, "1.2", Files::ConfirmWithoutSize, DownloadPaused, 1000, false, ""},
        {none, "1.2", Files::ConfirmSizeNotNumber, DownloadPaused, 1000, false, ""},
        {none, "1.2", Files::EmptyConfirmedZero, DownloadPaused, 0, false, ""},
        {none, "1.2", Files::Directory, Error, 0, std::nullopt, "Cannot read the size of "},
        {none, "1.2", Files::DirectoryWithConfirm, Error, 0, false, "Cannot read the size of "},
        {none, "1.2", Files::ConfirmIsFolder, DownloadPaused, 1000, false, "Error reading confirm file "},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        const Case& c = cases[i];
        SCOPED_TRACE("case " + std::to_string(i) + ": " + c.installed + " -> " + c.latest);
        TempDir downloads;
        const fs::path file = downloads / "Product_1_2.dmg";
        const fs::path confirm = downloads / "Product_1_2.dmg.confirm";
        Lay(c.files, file, confirm);

        LogCapture log("update_manager=debug");
        // The constructor computes the status, so the log is captured around it.
        const Installer installer("http://host/Product_1_2.dmg", file, Unknown, c.installed, c.latest);
        const std::string output = log.Finish();

        EXPECT_EQ(installer.GetStatus(), c.status);
        EXPECT_EQ(installer.GetStartingPosition(), c.startingPosition);
        // The confirm path is the installer's path with ".confirm" appended, whatever lies on
        // disk.
        EXPECT_EQ(installer.GetConfirmFile(), confirm);
        if (c.confirmKept)
        {
            EXPECT_EQ(fs::exists(confirm), *c.confirmKept);
        }
        if (!c.logged.empty())
        {
            EXPECT_THAT(output, HasSubstr(c.logged));
        }
        // No case may fail to remove a confirm file, not even one that is a folder.
        EXPECT_THAT(output, testing::Not(HasSubstr("Failed to remove")));
    }
}

TEST(Installer, DownloadInProgressIsLeftAloneButLosesItsOffset)
{
    TempDir downloads;
    const fs::path file = downloads / "p.dmg";
    WriteFile(file, std::string(1000, 'x'));
    // Without a confirm file the 1000 bytes mark a paused download that resumes at offset 1000.
    Installer installer("u", file, Unknown, "1.0", "2.0");
    ASSERT_EQ(installer.GetStartingPosition(), 1000);

    // Recomputing during a download keeps DownloadInProgress but resets the offset to 0.
    installer.SetStatus(DownloadInProgress);
    installer.ComputeStatus("1.0", "2.0");
    EXPECT_EQ(installer.GetStatus(), DownloadInProgress);
    EXPECT_EQ(installer.GetStartingPosition(), 0);

    // A copy is a snapshot; the job it came from goes on independently.
    Installer copy = installer;
    installer.SetStatus(Error);
    EXPECT_EQ(copy.GetStatus(), DownloadInProgress);
    EXPECT_EQ(copy.GetFile(), file);
    // A status given to the constructor without versions is kept for DownloadInProgress, while
    // others such as UpdateNeeded start at Unknown.
    EXPECT_EQ(Installer("u", file, DownloadInProgress).GetStatus(), DownloadInProgress);
    EXPECT_EQ(Installer("u", file, UpdateNeeded).GetStatus(), Unknown);
}

TEST(Installer, ConfirmsADownloadLargerThanFourGiB)
{
    const ScopedReleaseKey unsignedReleases("");
    TempDir downloads;
    const fs::path file = downloads / "big.dmg";
    WriteFile(file, "");
    // 5 GiB is 5368709120 bytes, beyond 32 bits, so both the confirm check and ComputeSize must
    // handle 64-bit sizes.
    const std::int64_t size = 5LL * 1024 * 1024 * 1024;  // sparse: no disk space used
    fs::resize_file(file, static_cast<std::uintmax_t>(size));
    WriteFile(downloads / "big.dmg.confirm", Confirm(std::to_string(size)));

    // An empty installed version against latest 2.0 leaves the decision to the files.
    const Installer installer("u", file, Unknown, "", "2.0");
    EXPECT_EQ(installer.GetStatus(), InstallerAvailable);
    EXPECT_EQ(Check::ComputeSize(file), size);
}

TEST(Installer, ConfirmFileHasTheExactPrettyJsonBytes)
{
    const std::string md5 = "900150983cd24fb0d6963f7d28e17f72";  // of "abc"
    const std::string sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    struct Case
    {
        bool signedReleases;
        std::string checksum, sha256;  // the arguments; empty ones are computed
        std::string confirm;
    };
    // The expected bytes: four-space indent, the size as a string, sha256 only for signed
    // releases, and a closing newline.
    const auto json = [](const std::string& checksum, const std::string& sha) {
        return "{\n    \"size\": \"3\",\n    \"checksum\": \"" + checksum + "\"" +
               (sha.empty() ? "" : ",\n    \"sha256\": \"" + sha + "\"") + "\n}\n";
    };
    // Unsigned releases write no sha256 even when one is given; with no checksums given, the
    // file's own sums are computed.
    const std::vector<Case> cases = {
        {false, "", "", json(md5, "")},
        {false, "GIVEN", "IGNORED", json("GIVEN", "")},  // a given checksum is written unchanged
        {true, "", "", json(md5, sha256)},
        {true, "GIVEN", "SHA", json("GIVEN", "SHA")},
    };
    TempDir downloads;
    const fs::path file = downloads / "p.dmg";
    WriteFile(file, "abc");
    // One installer is reused, and each ConfirmDownload overwrites the confirm file written
    // before.
    Installer installer("u", file, Unknown);
    for (const auto& c : cases)
    {
        ScopedReleaseKey key(c.signedReleases ? kSomeKey : "");
        installer.ConfirmDownload(c.checksum, c.sha256);  // replaces the file
        EXPECT_EQ(ReadFile(downloads / "p.dmg.confirm"), c.confirm);
    }

    // A confirm file that cannot be written is the caller's to handle.
    Installer elsewhere("u", downloads / "no-such-folder" / "p.dmg", Unknown);
    // The missing parent folder makes writing the confirm file throw.
    EXPECT_THROW(elsewhere.ConfirmDownload("x"), std::exception);
}

TEST(Installer, SignedReleasesTrustOnlyConfirmFilesWithTheirSha256)
{
    // 64 hexadecimal digits, the form a trusted sha256 must have.
    const std::string sha256(64, 'a');
    const auto confirm = [](const std::string& size, const std::string& sha) {
        return "{\"size\": \"" + size + "\", \"checksum\": \"abc\"" +
               (sha.empty() ? "" : ", \"sha256\": \"" + sha + "\"") + "}";
    };
    struct Case
    {
        const char* what;
        bool signedReleases;
        std::string confirm;
        UpdateStatus status;
        std::int64_t startingPosition;
    };
    // Under signed releases a confirm without a 64-digit hexadecimal sha256, or with another size,
    // is not trusted, and the download resumes at 1000 as DownloadPaused.
    const std::vector<Case> cases = {
        {"unsigned, no sha256", false, confirm("1000", ""), InstallerAvailable, 0},
        {"signed, sha256", true, confirm("1000", sha256), InstallerAvailable, 0},
        {"signed, no sha256", true, confirm("1000", ""), DownloadPaused, 1000},
        {"signed, sha256 not hexadecimal", true, confirm("1000", std::string(64, 'z')), DownloadPaused, 1000},
        {"signed, sha256 too short", true, confirm("1000", sha256.substr(1)), DownloadPaused, 1000},
        {"signed, sha256 but another size", true, confirm("999", sha256), DownloadPaused, 1000},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        TempDir downloads;
        const fs::path file = downloads / "p.dmg";
        WriteFile(file, std::string(1000, 'x'));
        WriteFile(downloads / "p.dmg.confirm", c.confirm);

        ScopedReleaseKey key(c.signedReleases ? kSomeKey : "");
        const Installer installer("u", file, Unknown, "", "2.0");
        EXPECT_EQ(installer.GetStatus(), c.status);
        EXPECT_EQ(installer.GetStartingPosition(), c.startingPosition);
        // An untrusted confirm file goes, so the download is verified afresh.
        EXPECT_EQ(fs::exists(downloads / "p.dmg.confirm"), c.status == InstallerAvailable);
    }
}

TEST(Check, SizeAndMd5OfFiles)
{
    struct Case { std::size_t length; std::string md5; };
    // Covers an empty file and two lengths one byte apart.
    const std::vector<Case> cases = {
        {0, "d41d8cd98f00b204e9800998ecf8427e"},
        {8192, "5756928d3feb9c830c61f92b56416d95"},
        {8193, "d70940b0f2d0a8ac92655d222ce0ecd5"},
    };
    TempDir folder;
    for (const auto& c : cases)
    {
        const fs::path file = folder / ("f" + std::to_string(c.length));
        WriteFile(file, Toravex::Testing::PatternContent(c.length));
        EXPECT_EQ(Check::ComputeChecksum(file), c.md5) << c.length;
        EXPECT_EQ(Check::ComputeSize(file), static_cast<std::int64_t>(c.length));
    }
    // A missing file yields an empty checksum and size 0 instead of an error.
    EXPECT_EQ(Check::ComputeChecksum(folder / "missing"), "");
    EXPECT_EQ(Check::ComputeSize(folder / "missing"), 0);
}
