// Runs the real updater binary. CTest starts this suite under a private Xvfb (DISPLAY is set).
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using testing::HasSubstr;

namespace {

struct Outcome
{
    int status;
    std::string out;
    std::string err;
};

Outcome RunUpdater(const std::vector<std::string>& arguments, const Poco::Process::Env& env)
{
    Poco::Pipe outPipe;
    Poco::Pipe errPipe;
    Poco::ProcessHandle handle = Poco::Process::launch(UPDATER_BINARY, arguments, ".", nullptr, &outPipe, &errPipe, env);
    Poco::PipeInputStream outStream(outPipe);
    Poco::PipeInputStream errStream(errPipe);
    Outcome run;
    Poco::StreamCopier::copyToString(outStream, run.out);
    Poco::StreamCopier::copyToString(errStream, run.err);
    run.status = handle.wait();
    return run;
}

const std::string kUsage =
    "Usage: updater --product-sku SKU [-- RELAUNCH_ARG [RELAUNCH_ARG ...]]\n"
    "Example: updater --product-sku myproduct -- \"/Application/Toravex/My Product.app\" myarg1 myarg2\n";

}  // namespace

TEST(UpdaterProgram, CommandLineAndDisplayOutcomes)
{
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run this suite under scripts/with-xvfb.sh";
    const Poco::Process::Env withDisplay;
    const Poco::Process::Env noDisplay = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
    const Poco::Process::Env deadDisplay = {{"DISPLAY", ":4093"}, {"WAYLAND_DISPLAY", ""}};

    struct Case
    {
        const char* what;
        std::vector<std::string> arguments;
        Poco::Process::Env env;
        int status;
        bool usage;
        bool noDisplayLine;
    };
    const std::vector<Case> cases = {
        {"no arguments", {}, withDisplay, 1, true, false},
        {"option without value", {"--product-sku"}, withDisplay, 1, true, false},
        {"sku only after the separator", {"--", "--product-sku", "X"}, withDisplay, 1, true, false},
        {"valid", {"--product-sku", "X", "--", "/bin/true"}, withDisplay, 0, false, false},
        {"valid without display", {"--product-sku", "X"}, noDisplay, 1, false, true},
        {"valid with an unreachable X server", {"--product-sku", "X"}, deadDisplay, 1, false, true},
        {"bad arguments without display", {"--product-sku"}, noDisplay, 1, true, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const Outcome run = RunUpdater(c.arguments, c.env);
        EXPECT_EQ(run.status, c.status);
        if (c.usage)
        {
            EXPECT_EQ(run.out, kUsage);
        }
        else
        {
            EXPECT_THAT(run.out, testing::Not(HasSubstr("Usage:")));
        }
        if (c.noDisplayLine)
        {
            EXPECT_THAT(run.err, testing::MatchesRegex("updater: no display available[^\n]*\n"));
            EXPECT_EQ(run.out, "");
        }
        if (c.status == 0)  // a normal end tears the log engine down: its own lines only
        {
            EXPECT_THAT(run.out, testing::StartsWith("#### Log engine initialization.\n"));
        }
    }
}
