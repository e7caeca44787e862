#include "platform/Process.h"

#include "testsupport/TempDir.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

namespace fs = boost::filesystem;
using namespace Toravex::Platform;
using Toravex::Testing::ReadFile;
using Toravex::Testing::TempDir;

TEST(Process, RunsAProgramWithAnArgumentVectorAndReportsItsStatus)
{
    struct Case
    {
        std::string program;
        std::vector<std::string> arguments;
        int status;
        std::string output;
    };
    const std::vector<Case> cases = {
        // No shell: blanks, quotes and shell characters reach the program as they are.
        {"printf", {"%s|", "a b", "$HOME;touch x", "'q' \"r\"", ""}, 0, "a b|$HOME;touch x|'q' \"r\"||"},
        {"sh", {"-c", "printf out; exit 3"}, 3, "out"},
        {"sh", {"-c", "kill -TERM $$"}, 128 + SIGTERM, ""},
        {"sh", {"-c", "cat"}, 0, ""},  // standard input is empty, not the caller's
        {"no-such-program-anywhere", {}, kProgramNotStarted, ""},
        {"/", {}, kProgramNotStarted, ""},
    };
    for (const Case& c : cases)
    {
        std::string output;
        EXPECT_EQ(RunProgram(c.program, c.arguments, &output), c.status) << c.program;
        EXPECT_EQ(output, c.output) << c.program;
    }

    // Without an output string the program's output is dropped, not mixed into the caller's.
    testing::internal::CaptureStdout();
    const int status = RunProgram("printf", {"stray"});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(status, 0);
}

TEST(Process, StartsAProgramWithoutWaitingForIt)
{
    TempDir folder;
    const fs::path record = folder / "record";
    ASSERT_TRUE(StartProgram("sh", {"-c", "printf '%s' \"$1\" > \"$2\"", "sh", "a b;c", record.string()}));
    for (int i = 0; i < 200 && ReadFile(record).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ReadFile(record), "a b;c");

    EXPECT_FALSE(StartProgram("no-such-program-anywhere", {}));
}
