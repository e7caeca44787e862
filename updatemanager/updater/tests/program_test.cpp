// Runs the real updater binary. CTest starts this suite under a private Xvfb (DISPLAY is set).
#include "RunningUpdater.h"

#include "install/Check.h"
#include "testsupport/DiskImages.h"
#include "testsupport/LoopbackService.h"
#include "testsupport/SigningKey.h"

#include <juce_graphics/juce_graphics.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace fs = boost::filesystem;
using namespace Toravex::Testing;
using testing::HasSubstr;

namespace {

// A release image of about 2 MB: a package at the top of an ISO volume, so that it can be signed.
std::string DemoImage()
{
    // The image is built on the first call only. Later calls return the same bytes, so every test
    // serves identical content.
    static const std::string image = [] {
        TempDir work;
        WriteFile(work / "volume" / "Demo.pkg", PatternContent(2 * 1000 * 1000));
        MakeIsoImage(work / "Demo_1_2.dmg", work / "volume");
        return ReadFile(work / "Demo_1_2.dmg");
    }();
    return image;
}

// The exact standard output expected for a usage error. The usage cases compare it whole.
const std::string kUsage =
    "Usage: updater --product-sku SKU [-- RELAUNCH_ARG [RELAUNCH_ARG ...]]\n"
    "Example: updater --product-sku myproduct -- \"/Application/Toravex/My Product.app\" myarg1 myarg2\n";

}  // namespace

TEST(UpdaterProgram, CommandLineAndDisplayOutcomes)
{
    // The cases that open a window need a running X server. Cases without one blank DISPLAY
    // themselves.
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run this suite under scripts/with-xvfb.sh";
    // An empty Env adds nothing, so the child keeps this process's DISPLAY.
    const Poco::Process::Env withDisplay;
    const Poco::Process::Env noDisplay = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
    // A display number with no server behind it. The updater must report it with the same
    // no-display line as a blank DISPLAY.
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
    // Reading the table: bad arguments print the usage even without a display. A valid command
    // line without a display prints only the no-display line. A valid one with a display but no
    // service runs through the log engine and still ends with 1.
    const std::vector<Case> cases = {
        {"no arguments", {}, withDisplay, 1, true, false},
        {"option without value", {"--product-sku"}, withDisplay, 1, true, false},
        {"sku only after the separator", {"--", "--product-sku", "X"}, withDisplay, 1, true, false},
        {"valid, but no service answers", {"--product-sku", "X", "--", "/bin/true"}, withDisplay, 1, false, false},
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
        // When neither usage nor the display line applies, standard output holds only the log
        // engine's lines, from its start banner to its end banner.
        if (!c.usage && !c.noDisplayLine)  // the log engine ran: its own lines only
        {
            EXPECT_THAT(run.out, testing::StartsWith("#### Log engine initialization.\n"));
            EXPECT_THAT(run.out, testing::EndsWith("#### Log engine destruction.\n"));
        }
    }
}

namespace {



// The whole program against the development service on the configured resources host, with a
// temporary HOME and a relaunch target that records its arguments.
class UpdaterFlow : public testing::Test
{
protected:
    void SetUp() override
    {
        const auto port = LoopbackResourcesPort();
        if (!port)
            GTEST_SKIP() << "the resources host is not on loopback: " << UPDATER_RESOURCES_HOST;
        mPort = *port;
        // The relaunch target is a copy of the argv recorder. Any relaunch would therefore create
        // relaunched.txt in the temporary home, which the tests check is absent.
        fs::copy_file(ARGV_RECORDER, mHome.Path() / "product");
        // The window tool must be ready before any test waits for, photographs or closes the
        // window.
        ASSERT_EQ(WindowTool({"prepare"}), 0);
    }

    // The service signs what it publishes with the build's key, as the maker would.
    void StartService() { mService = std::make_unique<LoopbackService>(nullptr, mPort, BuildSigningKey()); }

    // Publishes the demo image and a DEMO release whose size and checksum come from the file as
    // the service holds it. `extra` is spliced in before the closing brace, so it must start with
    // a comma, as the platform_max_version case does.
    void Release(const std::string& extra = "")
    {
        mService->AddFile("Demo_1_2.dmg", mContent);
        mService->AddRelease("DEMO", R"({"product_sku": "DEMO", "name": "Demo", "version": "1.2",
            "permalink": "{base}/files/Demo_1_2.dmg", "resources_site_link": "x", "size": )" +
                                         std::to_string(mContent.size()) + R"(, "checksum": ")" +
                                         Toravex::UpdateManager::Check::ComputeChecksum(mService->FilesFolder() / "Demo_1_2.dmg") +
                                         "\"" + extra + "}");
    }

    std::unique_ptr<RunningUpdater> Start()
    {
        // TORAVEX_LOG turns on the window and update_manager lines that the tests wait for.
        // ARGV_RECORD_FILE tells the recorder where to write if the updater relaunches it.
        const Poco::Process::Env env = {{"HOME", mHome.Path().string()},
                                        {"TORAVEX_LOG", "window=info,update_manager=info"},
                                        {"ARGV_RECORD_FILE", Relaunched().string()}};
        return std::make_unique<RunningUpdater>(
            std::vector<std::string>{"--product-sku", "DEMO", "--", (mHome.Path() / "product").string(), "again"}, env);
    }

    fs::path Installer() const { return mHome.Downloads() / "Demo_1_2.dmg"; }
    fs::path Relaunched() const { return mHome.Path() / "relaunched.txt"; }

    TempHome mHome;
    unsigned short mPort = 0;
    std::unique_ptr<LoopbackService> mService;
    const std::string mContent = DemoImage();
};

}  // namespace

TEST_F(UpdaterFlow, CannotStartWhenTheServiceIsUnreachableOrTheSystemExcluded)
{
    {
        // No service has been started yet, so the updater cannot reach the resources host and must
        // exit with 1 before showing any message.
        RunningUpdater updater({"--product-sku", "DEMO"}, {{"HOME", mHome.Path().string()},
                                                           {"TORAVEX_LOG", "window=info,update_manager=info"}});
        EXPECT_EQ(updater.Wait(), 1);
        EXPECT_THAT(updater.Output(), HasSubstr(" Could not connect to resources server."));
        EXPECT_THAT(updater.Output(), testing::Not(HasSubstr("Message: ")));  // never shown
    }

    StartService();
    // The release allows platforms only up to 1.0. The updater asks for the release, then stops
    // without downloading or showing a message.
    Release(R"(, "platform_max_version": "1.0")");
    RunningUpdater updater({"--product-sku", "DEMO"}, {{"HOME", mHome.Path().string()},
                                                       {"TORAVEX_LOG", "window=info,update_manager=info"}});
    EXPECT_EQ(updater.Wait(), 1);
    EXPECT_THAT(updater.Output(), testing::Not(HasSubstr("Message: ")));
    EXPECT_EQ((*mService)->Requests().size(), 1u);  // the release was asked for, nothing downloaded
    EXPECT_FALSE(fs::exists(Installer()));
}

TEST_F(UpdaterFlow, DownloadsConfirmsAndLaunchesTheInstallation)
{
    StartService();
    Release();
    // An earlier verified installer is downloaded again from the first byte.
    WriteFile(Installer(), mContent);
    WriteFile(fs::path(Installer().string() + ".confirm"), "{\"size\": \"2000000\"}");

    auto updater = Start();
    ASSERT_TRUE(updater->WaitForOutput("Message: Downloading latest version...\n"));
    ASSERT_EQ(WindowTool({"wait", kWindowTitle, "20"}), 0);
    // The wait for the window and these log lines must come in this order: message, window,
    // download done, install message, install started.
    ASSERT_TRUE(updater->WaitForOutput("switch from download in progress to installer available"));
    ASSERT_TRUE(updater->WaitForOutput("Message: Install in progress...\n"));
    ASSERT_TRUE(updater->WaitForOutput("switch from installer start to install in progress"));
    EXPECT_EQ(ReadFile(Installer()), mContent);
    EXPECT_TRUE(fs::exists(fs::path(Installer().string() + ".confirm")));
    // An empty Range header shows the last request started at byte zero, even though a complete,
    // confirmed file was already on disk.
    EXPECT_EQ((*mService)->Requests().back().Header("Range"), "");

    // No bus answers here, so the privileged installation fails and the window offers the manual
    // one; the user closes it.
    ASSERT_TRUE(updater->WaitForOutput("Message: Install failed.\n")) << updater->Output();
    ASSERT_EQ(WindowTool({"close", kWindowTitle}), 0);
    // Closing the window after a failed install exits with 0, and the product is not relaunched.
    EXPECT_EQ(updater->Wait(), 0);
    EXPECT_FALSE(fs::exists(Relaunched()));
}

TEST_F(UpdaterFlow, SixthInterruptionFailsTheUpdate)
{
    StartService();
    Release();
    Toravex::DevService::Fault drop;
    // Every request for the image drops after 100000 bytes, so no attempt can finish and each
    // interruption uses up one resumption.
    drop.dropAfter = 100000;
    (*mService)->SetFault("Demo_1_2.dmg", drop);

    auto updater = Start();
    EXPECT_EQ(updater->Wait(std::chrono::seconds(60)), 0);  // 31 s of waits before the resumptions
    const std::string output = updater->Output();
    EXPECT_THAT(output, HasSubstr("Message: Update failed.\n"));
    std::size_t launches = 0;
    // Counts each launch line, searching again one character past the last match.
    for (std::size_t at = output.find(" Launch download for Demo (DEMO)"); at != std::string::npos;
         at = output.find(" Launch download for Demo (DEMO)", at + 1))
        ++launches;
    EXPECT_EQ(launches, 6u);  // the first download and five resumptions
    EXPECT_FALSE(fs::exists(Relaunched()));
}

TEST_F(UpdaterFlow, ResumptionsOutlastAnOutageAndACloseDuringTheirWaitQuitsAtOnce)
{
    StartService();
    Release();
    struct Case
    {
        const char* what;
        int outageMs;
    };
    for (const Case& c : {Case{"a five-second outage", 5000}, Case{"a long outage", 600000}})
    {
        SCOPED_TRACE(c.what);
        Toravex::DevService::Fault outage;
        outage.dropAfter = 500000;
        // The connection drops after 500000 bytes and the service then refuses for outageMs. The
        // first case's 5 s is short enough for a resumption to complete the download. The second
        // case's 600 s is still running when the window is closed.
        outage.outageMs = c.outageMs;
        (*mService)->ClearFaults();
        (*mService)->SetFaultSequence("Demo_1_2.dmg", {outage});
        auto updater = Start();
        if (c.outageMs < 10000)
        {
            ASSERT_TRUE(updater->WaitForOutput("switch from download in progress to installer available",
                                               std::chrono::seconds(60)))
                << updater->Output();
            EXPECT_EQ(ReadFile(Installer()), mContent);
            // No bus answers here: the installation fails, and the user closes the window.
            ASSERT_TRUE(updater->WaitForOutput("Message: Install failed.\n")) << updater->Output();
        }
        else
            ASSERT_TRUE(updater->WaitForOutput("resuming in 4 s\n")) << updater->Output();
        ASSERT_EQ(WindowTool({"close", kWindowTitle}), 0);
        // The three-second limit is shorter than the resumption wait, so passing shows the close
        // cut the wait short.
        EXPECT_EQ(updater->Wait(std::chrono::seconds(3)), 0) << "the close waited for a resumption";
        EXPECT_THAT(updater->Output(), testing::Not(HasSubstr("Message: Update failed.\n")));
        EXPECT_FALSE(fs::exists(Relaunched()));
    }
}

TEST_F(UpdaterFlow, ClosingDuringTheDownloadStopsItWithoutRelaunch)
{
    StartService();
    Release();
    Toravex::DevService::Fault slow;
    // 2000000 bytes at 200000 bytes per second keeps the download running long enough to
    // photograph and close the window mid-way.
    slow.bytesPerSecond = 200000;  // ten seconds for the whole file
    (*mService)->SetFault("Demo_1_2.dmg", slow);

    auto updater = Start();
    ASSERT_EQ(WindowTool({"wait", kWindowTitle, "20"}), 0);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    // Waits until at least 500000 bytes, a quarter of the file, are on disk, or 20 s pass, so the
    // bar is partly filled in the screenshot.
    while (Toravex::UpdateManager::Check::ComputeSize(Installer()) < 500000 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the bar's own timer catches up

    // The window as the user sees it: the message above a partly filled light-blue bar.
    ASSERT_EQ(WindowTool({"shot", kWindowTitle, SCREENSHOT_FILE}), 0);
    const juce::Image shot = juce::ImageFileFormat::loadFrom(juce::File(SCREENSHOT_FILE));
    ASSERT_TRUE(shot.isValid());
    EXPECT_EQ(shot.getWidth(), 300);
    EXPECT_EQ(shot.getHeight(), 100);
    int textPixels = 0;
    // Rows 0 to 44 lie above the bar, which starts at y 45 in a 100-high window. Dark pixels there
    // can only be the message text.
    for (int y = 0; y < 45; ++y)
        for (int x = 0; x < 300; ++x)
            textPixels += shot.getPixelAt(x, y).getBrightness() < 0.5f ? 1 : 0;
    EXPECT_GT(textPixels, 50) << "no message drawn";
    int filled = 0;
    int empty = 0;
    for (int x = 10; x < 290; ++x)
    {
        // Columns 10 to 289 are the bar's 280 columns. Row 47 lies inside the bar but above its
        // centred text.
        const juce::Colour pixel = shot.getPixelAt(x, 47);  // the bar's top row, above its text
        filled += pixel == juce::Colours::lightblue ? 1 : 0;
        empty += pixel == juce::Colour(0xffeeeeee) ? 1 : 0;
    }
    EXPECT_GT(filled, 0);
    EXPECT_GT(empty, 0);
    // Every bar column is exactly fill or background, so the real window draws no border, gradient
    // or text on that row.
    EXPECT_EQ(filled + empty, 280);

    ASSERT_EQ(WindowTool({"close", kWindowTitle}), 0);
    EXPECT_EQ(updater->Wait(), 0);
    const std::int64_t partial = Toravex::UpdateManager::Check::ComputeSize(Installer());
    EXPECT_LT(partial, 2000000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The size is unchanged 300 ms after the program ended, so the close stopped the download
    // rather than leaving a writer running.
    EXPECT_EQ(Toravex::UpdateManager::Check::ComputeSize(Installer()), partial);  // nothing writes on
    // No .confirm file is written for an incomplete download.
    EXPECT_FALSE(fs::exists(fs::path(Installer().string() + ".confirm")));
    EXPECT_FALSE(fs::exists(Relaunched()));
}

TEST_F(UpdaterFlow, SecondUpdaterForTheSameProductRefusesToStart)
{
    StartService();
    Release();
    Toravex::DevService::Fault slow;
    slow.bytesPerSecond = 200000;  // the first update is still downloading when the second starts
    (*mService)->SetFault("Demo_1_2.dmg", slow);

    auto first = Start();
    ASSERT_EQ(WindowTool({"wait", kWindowTitle, "20"}), 0);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    // Waiting for the first bytes ensures the first updater holds the DEMO lock and is
    // mid-download.
    while (Toravex::UpdateManager::Check::ComputeSize(Installer()) == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The request count before the second run. If it is unchanged afterwards, the second updater
    // refused before contacting the service.
    const std::size_t requests = (*mService)->Requests().size();
    const Outcome second =
        RunUpdater({"--product-sku", "DEMO"}, {{"HOME", mHome.Path().string()}, {"TORAVEX_LOG", "window=info"}});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "updater: an update of DEMO is already running\n");
    EXPECT_THAT(second.out, testing::Not(HasSubstr("Message: ")));
    EXPECT_EQ((*mService)->Requests().size(), requests) << "the second updater asked the service";

    ASSERT_EQ(WindowTool({"close", kWindowTitle}), 0);
    EXPECT_EQ(first->Wait(), 0);
    // The refusal did not disturb the first updater: its partial file is still there after its
    // window is closed.
    EXPECT_TRUE(fs::exists(Installer())) << "the first update's partial download is kept";
}
