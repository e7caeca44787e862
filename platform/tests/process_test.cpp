/*
 * Tests RunProgram. Arguments reach the program unchanged, without a shell, and exit and signal
 * statuses are reported. Standard input is empty, and programs that cannot run give
 * kProgramNotStarted. Output is dropped when no string is passed, and a started program dies with
 * the process that ran it.
 */
#include "platform/Process.h"

#include "testsupport/TempDir.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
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

namespace {

// Whether the process is gone or a zombie: dead, whoever still has to reap it.
bool IsDead(pid_t pid)
{
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The state field follows the last ')', because the command name inside the parentheses may
    // itself contain ')'. An empty read counts as gone.
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close, 4, ") Z ") == 0;
}

}  // namespace

TEST(Process, ProgramDiesWithTheProcessThatRunsIt)
{
    TempDir folder;
    const fs::path record = folder / "pid";
    // RunProgram runs in a forked child, so killing that child with SIGKILL exercises the death
    // signal without ending the test process.
    const pid_t runner = fork();
    ASSERT_GE(runner, 0);
    if (runner == 0)
    {
        // The shell writes its own pid and then execs sleep under that same pid, so the recorded
        // number is the program to watch.
        RunProgram("sh", {"-c", "echo $$ > \"$1\"; exec sleep 60", "sh", record.string()});
        _exit(0);
    }
    // Waits up to about 5 seconds (200 × 25 ms) for the whole line to be written.
    for (int i = 0; i < 200 && ReadFile(record).find('\n') == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    const pid_t program = std::atoi(ReadFile(record).c_str());
    ASSERT_GT(program, 0);
    EXPECT_FALSE(IsDead(program));

    kill(runner, SIGKILL);
    waitpid(runner, nullptr, 0);
    for (int i = 0; i < 200 && !IsDead(program); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_TRUE(IsDead(program)) << "the program outlived the process that ran it";
    // A survivor is killed so it does not outlive the test.
    if (!IsDead(program))
        kill(program, SIGKILL);
}
