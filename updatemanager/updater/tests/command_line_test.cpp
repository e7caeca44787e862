/*
 * Tests three things: how the updater parses its command line, how it relaunches a program, and
 * its per-product update lock. Parsing is checked against a table of argument lists. Relaunch runs
 * in a forked child and targets a copy of the argv recorder, whose record file shows the image
 * path and the argv it received. The lock test takes each SKU's lock twice inside a temporary
 * home.
 */
#include "testsupport/TempDir.h"
#include "updater/CommandLine.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

namespace fs = boost::filesystem;
using Toravex::Updater::ParseCommandLine;

namespace {

// The strings are converted as UTF-8 so that the non-ASCII cases reach the parser as the same
// bytes.
juce::StringArray Arguments(const std::vector<std::string>& texts)
{
    juce::StringArray arguments;
    for (const auto& text : texts)
        arguments.add(juce::String::fromUTF8(text.c_str()));
    return arguments;
}

}  // namespace

TEST(CommandLine, ParsesSkuAndRelaunchArguments)
{
    struct Case
    {
        std::vector<std::string> arguments;
        bool valid;
        std::string sku;
        std::vector<std::string> relaunch;
    };
    // The table shows the parsing rules. Only the last --product-sku counts, and its value is
    // taken even when it is "--". A --product-sku after the first "--" is ignored. The option name
    // is case sensitive, and an empty value is invalid. Stray words before the separator are
    // ignored. Everything after the first separator is kept verbatim, including quotes, empty
    // strings and a second "--".
    const std::vector<Case> cases = {
        {{}, false, "", {}},
        {{"--product-sku"}, false, "", {}},
        {{"--product-sku", ""}, false, "", {}},
        {{"--product-sku", "A", "--product-sku", "B"}, true, "B", {}},
        {{"--product-sku", "--", "X"}, true, "--", {}},
        {{"--", "--product-sku", "X"}, false, "", {}},
        {{"foo", "--product-sku", "X", "bar"}, true, "X", {}},
        {{"--PRODUCT-SKU", "X"}, false, "", {}},
        {{"--product-sku", "X", "--", "/Apps/My App", "a", ""}, true, "X", {"/Apps/My App", "a", ""}},
        {{"--product-sku", "X", "--", "\"quoted\"", "\"open", "close\"", "\""}, true, "X",
         {"\"quoted\"", "\"open", "close\"", "\""}},
        {{"--product-sku", "X", "--", "--", "--product-sku", "Y"}, true, "X", {"--", "--product-sku", "Y"}},
        {{"--product-sku", "\xc3\xa9t\xc3\xa9", "--", "caf\xc3\xa9"}, true, "\xc3\xa9t\xc3\xa9", {"caf\xc3\xa9"}},
    };
    for (const auto& c : cases)
    {
        std::string shown;
        for (const auto& argument : c.arguments)
            shown += "(" + argument + ")";
        const auto parsed = ParseCommandLine(Arguments(c.arguments));
        ASSERT_EQ(parsed.has_value(), c.valid) << shown;
        if (parsed)
        {
            EXPECT_EQ(parsed->sku, c.sku) << shown;
            EXPECT_EQ(parsed->relaunchCommandLine, c.relaunch) << shown;
        }
    }
}

namespace {

// Runs Relaunch in a child process and returns the child's exit status.
int RelaunchInChild(const std::vector<std::string>& commandLine)
{
    // The child runs only Relaunch. The parent reads its exit status: 0 comes from the recorder,
    // and the test below expects 1 for a missing program or an empty list.
    const pid_t child = fork();
    if (child == 0)
        Toravex::Updater::Relaunch(commandLine);
    int status = 0;
    waitpid(child, &status, 0);
    // A child that ended by a signal is reported as -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(CommandLine, RelaunchExecsTheArgumentsAsReceived)
{
    const fs::path folder = fs::temp_directory_path() / fs::unique_path("relaunch-%%%%%%");
    fs::create_directories(folder / "My Apps");
    const fs::path program = folder / "My Apps" / "My App";
    // The copy lives in a folder whose name has a space, so the path only works if it reaches exec
    // as one argument.
    fs::copy_file(ARGV_RECORDER, program);
    const fs::path record = folder / "argv.txt";
    setenv("ARGV_RECORD_FILE", record.c_str(), 1);
    // The recorder's own image, then its argv.
    const auto recorded = [&] {
        std::ifstream in(record.string());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    };

    const auto parsed =
        ParseCommandLine(Arguments({"--product-sku", "X", "--", program.string(), "a b", "", "\"kept\"", "$HOME;*"}));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(RelaunchInChild(parsed->relaunchCommandLine), 0);
    // The program path appears twice: first as the image read from /proc/self/exe, then as
    // argv[0]. "$HOME;*" and the empty string arriving unchanged show that no shell touched the
    // arguments.
    EXPECT_EQ(recorded(), (std::vector<std::string>{program.string(), program.string(), "a b", "", "\"kept\"", "$HOME;*"}));

    // A quoted path still names the program; argv[0] keeps the quotes it came with.
    EXPECT_EQ(RelaunchInChild({"\"" + program.string() + "\"", "x"}), 0);
    EXPECT_EQ(recorded(), (std::vector<std::string>{program.string(), "\"" + program.string() + "\"", "x"}));

    // Both failures must come back as status 1 from the child rather than a crash or a hang.
    EXPECT_EQ(RelaunchInChild({(folder / "missing").string()}), 1);
    EXPECT_EQ(RelaunchInChild({}), 1);
    unsetenv("ARGV_RECORD_FILE");
    fs::remove_all(folder);
}

TEST(CommandLine, OneUpdateLockPerProductInsideTheDownloadsFolder)
{
    Toravex::Testing::TempHome home;
    struct Case { std::string sku; std::string file; };
    // The lock file is the SKU percent-encoded plus ".lock". Slashes become %2F, spaces %20, and
    // each non-ASCII byte %XX, as the expected names show.
    const std::vector<Case> cases = {
        {"DEMO", "DEMO.lock"},
        {"../../x", "..%2F..%2Fx.lock"},  // the SKU never leads out of the folder
        {"a b\xc3\xa9", "a%20b%C3%A9.lock"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.sku);
        Toravex::Platform::FileLock first;
        Toravex::Platform::FileLock second;
        ASSERT_TRUE(Toravex::Updater::LockUpdate(c.sku, first));
        EXPECT_TRUE(fs::is_regular_file(home.Downloads() / c.file));
        testing::internal::CaptureStderr();
        // While the first lock is held, the second attempt fails and names the SKU on standard
        // error.
        EXPECT_FALSE(Toravex::Updater::LockUpdate(c.sku, second));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "updater: an update of " + c.sku + " is already running\n");
    }
    // Three SKUs leave exactly three files, so the lock files stay in Downloads after their
    // FileLocks are gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(home.Downloads()), fs::directory_iterator()), 3);
}
