#include "install/Check.h"
#include "install/Installer.h"
#include "testsupport/LogCapture.h"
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

std::string Confirm(const std::string& size)
{
    return "{\n    \"size\": \"" + size + "\",\n    \"checksum\": \"abc\"\n}\n";
}

void Lay(Files files, const fs::path& file, const fs::path& confirm)
{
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
        case Files::EmptyConfirmedZero: WriteFile(file, ""); WriteFile(confirm, Confirm("0")); break;
        case Files::Directory: fs::create_directories(file); break;
        case Files::DirectoryWithConfirm: fs::create_directories(file); WriteFile(confirm, Confirm("1000")); break;
        case Files::ConfirmIsFolder: WriteFile(file, partial); fs::create_directories(confirm); break;
    }
}

}  // namespace

TEST(Installer, ComputeStatusFromVersionsAndFiles)
{
    struct Case
    {
        std::string installed, latest;
        Files files;
        UpdateStatus status;
        std::int64_t startingPosition;
        std::optional<bool> confirmKept;  // empty: no confirm file was laid
        std::string logged;               // a log line that must appear
    };
    const std::string none = "not_installed";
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
        const Installer installer("http://host/Product_1_2.dmg", file, Unknown, c.installed, c.latest);
        const std::string output = log.Finish();

        EXPECT_EQ(installer.GetStatus(), c.status);
        EXPECT_EQ(installer.GetStartingPosition(), c.startingPosition);
        EXPECT_EQ(installer.GetConfirmFile(), confirm);
        if (c.confirmKept)
        {
            EXPECT_EQ(fs::exists(confirm), *c.confirmKept);
        }
        if (!c.logged.empty())
        {
            EXPECT_THAT(output, HasSubstr(c.logged));
        }
        EXPECT_THAT(output, testing::Not(HasSubstr("Failed to remove")));
    }
}

TEST(Installer, DownloadInProgressIsLeftAloneButLosesItsOffset)
{
    TempDir downloads;
    const fs::path file = downloads / "p.dmg";
    WriteFile(file, std::string(1000, 'x'));
    Installer installer("u", file, Unknown, "1.0", "2.0");
    ASSERT_EQ(installer.GetStartingPosition(), 1000);

    installer.SetStatus(DownloadInProgress);
    installer.ComputeStatus("1.0", "2.0");
    EXPECT_EQ(installer.GetStatus(), DownloadInProgress);
    EXPECT_EQ(installer.GetStartingPosition(), 0);

    // A copy is a snapshot; the job it came from goes on independently.
    Installer copy = installer;
    installer.SetStatus(Error);
    EXPECT_EQ(copy.GetStatus(), DownloadInProgress);
    EXPECT_EQ(copy.GetFile(), file);
    EXPECT_EQ(Installer("u", file, DownloadInProgress).GetStatus(), DownloadInProgress);
    EXPECT_EQ(Installer("u", file, UpdateNeeded).GetStatus(), Unknown);
}

TEST(Installer, ConfirmsADownloadLargerThanFourGiB)
{
    TempDir downloads;
    const fs::path file = downloads / "big.dmg";
    WriteFile(file, "");
    const std::int64_t size = 5LL * 1024 * 1024 * 1024;  // sparse: no disk space used
    fs::resize_file(file, static_cast<std::uintmax_t>(size));
    WriteFile(downloads / "big.dmg.confirm", Confirm(std::to_string(size)));

    const Installer installer("u", file, Unknown, "", "2.0");
    EXPECT_EQ(installer.GetStatus(), InstallerAvailable);
    EXPECT_EQ(Check::ComputeSize(file), size);
}

TEST(Installer, ConfirmFileHasTheExactPrettyJsonBytes)
{
    TempDir downloads;
    const fs::path file = downloads / "p.dmg";
    WriteFile(file, "abc");
    Installer installer("u", file, Unknown);

    installer.ConfirmDownload("");
    EXPECT_EQ(ReadFile(downloads / "p.dmg.confirm"),
              "{\n    \"size\": \"3\",\n    \"checksum\": \"900150983cd24fb0d6963f7d28e17f72\"\n}\n");

    installer.ConfirmDownload("GIVEN");  // replaces the file; a given checksum is written unchanged
    EXPECT_EQ(ReadFile(downloads / "p.dmg.confirm"), "{\n    \"size\": \"3\",\n    \"checksum\": \"GIVEN\"\n}\n");

    // A confirm file that cannot be written is the caller's to handle.
    Installer elsewhere("u", downloads / "no-such-folder" / "p.dmg", Unknown);
    EXPECT_THROW(elsewhere.ConfirmDownload("x"), std::exception);
}

TEST(Check, SizeAndMd5OfFiles)
{
    struct Case { std::size_t length; std::string md5; };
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
    EXPECT_EQ(Check::ComputeChecksum(folder / "missing"), "");
    EXPECT_EQ(Check::ComputeSize(folder / "missing"), 0);
}
