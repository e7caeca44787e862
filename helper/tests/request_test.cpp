/*
 * Table-driven tests of the helper's checks: parsing a request against one fixed installer command
 * line, staging a private copy of a package, checking a release claim against signature, digest
 * and receipts, comparing version numbers, escaping log text, and running a child program with a
 * time limit and a fixed environment. Each test fills a table of inputs with expected outcomes and
 * loops over it, naming the row in the failure message.
 */
#include "Log.h"
#include "Release.h"
#include "Request.h"
#include "Run.h"
#include "Staging.h"
#include "basictools/CDigest.h"
#include "basictools/signature.h"
#include "testsupport/TempDir.h"

#include <boost/filesystem.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <climits>

#include <thread>

namespace fs = boost::filesystem;
using namespace Toravex::Helper;
using Toravex::ReleaseStatement;
using Toravex::Testing::ReadFile;
using Toravex::Testing::TempDir;
using Toravex::Testing::WriteFile;

namespace {

const std::string kInstaller = "/opt/toravex/package-installer";
// Every accepted request is exactly this prefix followed by an absolute path, so each refused row
// below changes one piece of it.
const std::string kPrefix = "run " + kInstaller + " -verboseR -target / -pkg ";

TEST(RequestTest, AcceptsOnlyTheInstallerCommand)
{
    // The zero-byte row builds its path with an explicit length of 11, so the '\0' stays inside
    // the text instead of ending it.
    const struct
    {
        const char* name;
        std::string text;
        const char* package; // null: refused
    } rows[] = {
        {"the command", kPrefix + "/srv/updates/a.pkg", "/srv/updates/a.pkg"},
        {"blanks and shell characters are path", kPrefix + "/srv/updates/my pkg; rm -rf $HOME.pkg",
         "/srv/updates/my pkg; rm -rf $HOME.pkg"},
        {"trailing words are path", kPrefix + "/srv/updates/a.pkg -target /etc", "/srv/updates/a.pkg -target /etc"},
        {"empty", "", nullptr},
        {"no verb", kInstaller + " -verboseR -target / -pkg /srv/updates/a.pkg", nullptr},
        {"other verb", "exec " + kInstaller + " -verboseR -target / -pkg /srv/updates/a.pkg", nullptr},
        {"other program", "run /bin/sh -verboseR -target / -pkg /srv/updates/a.pkg", nullptr},
        {"installer path as prefix", "run " + kInstaller + "2 -verboseR -target / -pkg /srv/updates/a.pkg", nullptr},
        {"extra argument", "run " + kInstaller + " -verboseR -dumplog -target / -pkg /srv/updates/a.pkg", nullptr},
        {"other target", "run " + kInstaller + " -verboseR -target /etc -pkg /srv/updates/a.pkg", nullptr},
        {"doubled blank", "run " + kInstaller + "  -verboseR -target / -pkg /srv/updates/a.pkg", nullptr},
        {"no path", kPrefix, nullptr},
        {"relative path", kPrefix + "a.pkg", nullptr},
        {"path after a blank", kPrefix + " /srv/updates/a.pkg", nullptr},
        {"zero byte in path", kPrefix + std::string("/srv/a\0.pkg", 11), nullptr},
        {"path longer than PATH_MAX", kPrefix + "/" + std::string(PATH_MAX, 'a'), nullptr},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        const auto request = ParseRequest(row.text, kInstaller);
        // A row is accepted exactly when it names a package; a refused row must yield an empty
        // package and a non-empty reason.
        EXPECT_EQ(request.accepted, row.package != nullptr);
        EXPECT_EQ(request.package, row.package ? row.package : "");
        EXPECT_EQ(request.reason.empty(), request.accepted);
    }
}

TEST(StagingTest, CopiesOnlyARegularFileAndHashesIt)
{
    TempDir dir;
    TempDir staging;
    WriteFile(dir / "a.pkg", "package");
    fs::create_directory(dir / "folder.pkg");
    fs::create_symlink(dir / "a.pkg", dir / "link.pkg");
    // ASSERT, because without the FIFO the FIFO row would test a missing file instead.
    ASSERT_EQ(mkfifo((dir / "fifo.pkg").c_str(), 0644), 0);
    const struct
    {
        std::string path;
        const char* refusal;  // empty: staged
    } rows[] = {
        {(dir / "a.pkg").string(), ""},
        {(dir / "link.pkg").string(), "package is a link"},
        {(dir / "folder.pkg").string(), "package is a folder"},
        {(dir / "fifo.pkg").string(), "package is a FIFO"},  // refused at once: never opened, never blocks
        {"/dev/null", "package is not a regular file"},
        {(dir / "missing.pkg").string(), "package not found"},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.path);
        // Declared inside the loop, so each staged copy is destroyed before the next row; the
        // emptiness check after the loop relies on this.
        StagedPackage staged;
        EXPECT_EQ(StagePackage(row.path, staging.Path().string(), staged), row.refusal);
        // Only the first character is tested, so an empty refusal means the package was staged and
        // its copy is checked.
        if (*row.refusal)
            continue;
        EXPECT_EQ(ReadFile(staged.Path()), "package");
        // The expected hash is computed independently over the same 7 bytes and compared as hex
        // text.
        Toravex::CDigest digest(true);
        digest.Update("package", 7);
        digest.Finish();
        EXPECT_EQ(staged.Sha256(), digest.Sha256Hex());
        // The folder holding the copy must allow its owner everything and nobody else anything.
        EXPECT_EQ(fs::status(fs::path(staged.Path()).parent_path()).permissions(), fs::owner_all);
        // The staged copy no longer follows the original.
        WriteFile(dir / "a.pkg", "changed");
        EXPECT_EQ(ReadFile(staged.Path()), "package");
    }
    EXPECT_TRUE(fs::is_empty(staging.Path()));  // each copy went with its folder
}

TEST(ReleaseCheckTest, SignatureDigestAndReceipt)
{
    TempDir receipts;
    const auto maker = Toravex::signature::GenerateKeyPair();
    // 64 hex characters, the length of a SHA-256 digest; rows that pass 64 'c' instead must be
    // refused as another package.
    const std::string packageSha(64, 'b');
    const ReleaseStatement statement{"DEMO", "1.2", "linux", "Demo.dmg", 10, std::string(64, 'a'), packageSha, ""};
    const ReleaseClaim good{statement, Toravex::signature::Sign(maker.privatePem, statement.Text())};
    // DEMO is recorded at 1.2, so the same version again passes; NEWER at 2.0 makes a NEWER 1.2
    // claim older than the receipt.
    ASSERT_TRUE(WriteReceipt(receipts.Path().string(), "DEMO", "1.2"));
    ASSERT_TRUE(WriteReceipt(receipts.Path().string(), "NEWER", "2.0"));
    // Differs only in sku, so it needs its own signature over its own text.
    ReleaseStatement other = statement;
    other.sku = "NEWER";
    // An empty key means the signature is not checked, yet the package digest still is; an empty
    // claim with a key is refused.
    const struct
    {
        const char* name;
        ReleaseClaim claim;
        std::string key;
        std::string packageSha;
        const char* refusal;
    } rows[] = {
        {"signed, same version again", good, maker.publicBase64, packageSha, ""},
        {"unsigned build, no statement", {}, "", packageSha, ""},
        {"unsigned build still checks the package", good, "", std::string(64, 'c'), "the package is not the one"},
        {"no statement", {}, maker.publicBase64, packageSha, "no signed release statement"},
        {"bad signature", {statement, "AAAA"}, maker.publicBase64, packageSha, "the release statement's signature is not valid"},
        {"other package", good, maker.publicBase64, std::string(64, 'c'), "the package is not the one"},
        {"older than the receipt", {other, Toravex::signature::Sign(maker.privatePem, other.Text())},
         maker.publicBase64, packageSha, "version 1.2 of NEWER is older than the installed 2.0"},
    };
    for (const auto& row : rows)
    {
        const std::string why = CheckRelease(row.claim, row.key, row.packageSha, receipts.Path().string());
        // Refusals are matched as prefixes, so CheckRelease may append detail after them.
        if (*row.refusal)
            EXPECT_THAT(why, testing::StartsWith(row.refusal)) << row.name;
        else
            EXPECT_EQ(why, "") << row.name;
    }
    // The checks leave the DEMO receipt at 1.2, and a sku with no receipt reads as "".
    EXPECT_EQ(ReadReceipt(receipts.Path().string(), "DEMO"), "1.2");
    EXPECT_EQ(ReadReceipt(receipts.Path().string(), "UNKNOWN"), "");
}

TEST(ReleaseCheckTest, VersionNumbersCompareAsTheUpdaterDoes)
{
    // Components compare as numbers (9 < 10), a missing trailing component equals zero, and
    // components past the fourth are ignored.
    EXPECT_LT(VersionNumber("1.9"), VersionNumber("1.10"));
    EXPECT_EQ(VersionNumber("1.2"), VersionNumber("1.2.0"));
    EXPECT_EQ(VersionNumber("1.2.3.4.x"), VersionNumber("1.2.3.4"));
    // Each of these yields 0: empty, a single component, signed or letter components, an empty
    // component, or a component above 65535.
    for (const char* unreadable : {"", "1", "1.-2", "1.+2", "1.65536", "a.b", "1..2"})
        EXPECT_EQ(VersionNumber(unreadable), 0u) << unreadable;
}

TEST(LogTest, ControlCharactersCannotForgeLines)
{
    EXPECT_EQ(Escape("refused :1.5 (updater)"), "refused :1.5 (updater)");
    // Newline, tab and escape become their visible escapes and a backslash is doubled, so logged
    // text cannot start a line that looks like the helper's own.
    EXPECT_EQ(Escape("a\nUpdaterHelper: running\tb\x1b[31m\\"), "a\\nUpdaterHelper: running\\tb\\x1b[31m\\\\");
}

TEST(RunProgramTest, ReportsExitAndLastErrorLine)
{
    const struct
    {
        const char* script;
        bool succeeded;
        const char* lastLine;
    } rows[] = {
        {"echo out; exit 0", true, ""},
        {"echo first >&2; printf 'second\\n\\n' >&2; exit 3", false, "second"},
        {"kill -9 $$", false, ""},
    };
    for (const auto& row : rows)
    {
        const auto result = RunProgram({"/bin/sh", "-c", row.script});
        EXPECT_EQ(result.succeeded, row.succeeded) << row.script;
        EXPECT_EQ(result.lastErrorLine, row.lastLine) << row.script;
    }
    // A program that cannot be started counts as a failure.
    EXPECT_FALSE(RunProgram({"/nonexistent/program"}).succeeded);
}

// A program that outlives its limit is stopped, with whatever it started.
TEST(RunProgramTest, StopsAProgramPastItsLimit)
{
    TempDir dir;
    const auto child = dir / "child-alive";
    const auto result = RunProgram(
        {"/bin/sh", "-c", "(sleep 3; touch \"$0\") & echo working >&2; sleep 60", child.string()},
        std::chrono::seconds(1));
    EXPECT_FALSE(result.succeeded);
    EXPECT_EQ(result.lastErrorLine, "/bin/sh took longer than 1 s and was stopped");
    // Waiting past those 3 s shows the background subshell was stopped together with its parent.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    EXPECT_FALSE(fs::exists(child));
}

TEST(RunProgramTest, CleanEnvironment)
{
    // Set in the test's own environment and removed right after the run, so only the child could
    // have seen it.
    setenv("TORAVEX_CALLER_SECRET", "leaked", 1);
    TempDir dir;
    const auto result = RunProgram({"/bin/sh", "-c", "env > \"$0\"", (dir / "env").string()});
    unsetenv("TORAVEX_CALLER_SECRET");
    ASSERT_TRUE(result.succeeded);
    const auto env = ReadFile(dir / "env");
    // The child must get this fixed PATH and LANG=C, and nothing inherited from the caller.
    EXPECT_NE(env.find("PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"), std::string::npos) << env;
    EXPECT_NE(env.find("LANG=C\n"), std::string::npos) << env;
    EXPECT_EQ(env.find("TORAVEX_CALLER_SECRET"), std::string::npos) << env;
}

} // namespace
