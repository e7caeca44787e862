#include "Request.h"
#include "Run.h"
#include "testsupport/TempDir.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace fs = boost::filesystem;
using namespace Toravex::Helper;
using Toravex::Testing::ReadFile;
using Toravex::Testing::TempDir;
using Toravex::Testing::WriteFile;

namespace {

const std::string kInstaller = "/opt/toravex/package-installer";
const std::string kPrefix = "run " + kInstaller + " -verboseR -target / -pkg ";

TEST(RequestTest, AcceptsOnlyTheInstallerCommand)
{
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
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        const auto request = ParseRequest(row.text, kInstaller);
        EXPECT_EQ(request.accepted, row.package != nullptr);
        EXPECT_EQ(request.package, row.package ? row.package : "");
        EXPECT_EQ(request.reason.empty(), request.accepted);
    }
}

TEST(RequestTest, PackageMustBeAnExistingRegularFile)
{
    TempDir dir;
    WriteFile(dir / "a.pkg", "package");
    fs::create_directory(dir / "folder.pkg");
    fs::create_symlink(dir / "a.pkg", dir / "link.pkg");
    const struct
    {
        const char* name;
        bool accepted;
    } rows[] = {{"a.pkg", true}, {"link.pkg", true}, {"folder.pkg", false}, {"missing.pkg", false}};
    for (const auto& row : rows)
        EXPECT_EQ(CheckPackage((dir / row.name).string()).empty(), row.accepted) << row.name;
    EXPECT_FALSE(CheckPackage("/dev/null").empty());
}

// Every corpus file goes through the parser; whatever it accepts is exactly the command form.
TEST(RequestTest, ReplaysTheFuzzCorpus)
{
    int files = 0;
    for (const auto& entry : fs::directory_iterator(HELPER_FUZZ_CORPUS))
    {
        const std::string text = ReadFile(entry.path());
        const auto request = ParseRequest(text, "/usr/libexec/toravex-updater/package-installer");
        if (request.accepted)
        {
            EXPECT_EQ("run /usr/libexec/toravex-updater/package-installer -verboseR -target / -pkg " + request.package,
                      text)
                << entry.path();
            EXPECT_EQ(request.package.front(), '/') << entry.path();
        }
        ++files;
    }
    EXPECT_GT(files, 0);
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
    EXPECT_FALSE(RunProgram({"/nonexistent/program"}).succeeded);
}

TEST(RunProgramTest, CleanEnvironment)
{
    setenv("TORAVEX_CALLER_SECRET", "leaked", 1);
    TempDir dir;
    const auto result = RunProgram({"/bin/sh", "-c", "env > \"$0\"", (dir / "env").string()});
    unsetenv("TORAVEX_CALLER_SECRET");
    ASSERT_TRUE(result.succeeded);
    const auto env = ReadFile(dir / "env");
    EXPECT_NE(env.find("PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"), std::string::npos) << env;
    EXPECT_NE(env.find("LANG=C\n"), std::string::npos) << env;
    EXPECT_EQ(env.find("TORAVEX_CALLER_SECRET"), std::string::npos) << env;
}

} // namespace
