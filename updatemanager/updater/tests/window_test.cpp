// The update window's reactions, on a private Xvfb. The manager is real and talks to a loopback
// service; where the installation steps cannot run here, a test double scripts the status that
// the install thread would leave.
#include "install/Check.h"
#include "install/Installer.h"
#include "testsupport/DiskImages.h"
#include "testsupport/LogCapture.h"
#include "testsupport/LoopbackService.h"
#include "testsupport/ReleaseKey.h"
#include "updater/UpdaterWindow.h"

#include <Poco/Process.h>
#include <boost/filesystem/operations.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace fs = boost::filesystem;
using namespace Toravex::UpdateManager;
using namespace Toravex::Testing;
using Toravex::Updater::UpdaterWindow;

namespace {

class ScriptedManager : public UpdateManager
{
public:
    using UpdateManager::UpdateManager;
    void Script(const std::string& sku, UpdateStatus status) { FindProduct(sku)->installer.SetStatus(status); }
};

// Counts close requests instead of quitting an application that does not run here.
class Window : public UpdaterWindow
{
public:
    using UpdaterWindow::UpdaterWindow;
    void closeButtonPressed() override { ++closes; }
    int closes = 0;
};

const std::string kContent = PatternContent(300 * 1000);

class WindowTest : public testing::Test
{
protected:
    // Before the GUI initialiser: a bare X server lacks the window-manager atoms that JUCE looks
    // up once, when it first connects. And JUCE is told that it runs a standalone application,
    // as in the program, so that it installs its own handler for X errors instead of Xlib's,
    // which ends the process (JUCE never calls this factory here).
    static void SetUpTestSuite()
    {
        ASSERT_EQ(Poco::Process::launch(X11_WINDOW_TOOL, {"prepare"}).wait(), 0);
        juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* { return nullptr; };
    }

    WindowTest()
    {
        auto manager = std::make_unique<ScriptedManager>("", mService.Host());
        mManager = manager.get();
        mWindow = std::make_unique<Window>("DEMO", std::move(manager));
    }

    void Release(const std::string& checksum, const std::string& content = kContent)
    {
        mService.AddFile("Demo.dmg", content);
        mService.AddRelease("DEMO", R"({"product_sku": "DEMO", "name": "Demo", "version": "1.2",
            "permalink": "{base}/files/Demo.dmg", "resources_site_link": "x", "size": )" +
                                        std::to_string(content.size()) + R"(, "checksum": ")" + checksum + "\"}");
    }

    // The record and the listener as Init sets them up, without starting the download.
    void Track()
    {
        Release(Check::ComputeChecksum(mService.FilesFolder() / "Demo.dmg"));
        mManager->SetAdditionalProducts({"DEMO"});
        mManager->Update("DEMO");
        mManager->AddListener(mWindow.get());
    }

    void Notify(UpdateStatus status)
    {
        mManager->Script("DEMO", status);
        mWindow->notify({"DEMO"});
    }

    // Runs the window's timer ticks until `done` holds.
    bool Tick(const std::function<bool()>& done)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done())
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            mWindow->timerCallback();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    std::string Message() { return mWindow->GetPanel().GetMessageLabel().getText().toStdString(); }
    bool ManualInstallShown() { return mWindow->GetPanel().GetLaunchInstallerButton().isVisible(); }
    UpdateStatus Status() const { return mManager->GetProduct("DEMO").installer.GetStatus(); }
    fs::path Installer() const { return mHome.Downloads() / "Demo.dmg"; }

    juce::ScopedJuceInitialiser_GUI mGui;
    TempHome mHome;
    ScopedReleaseKey mUnsignedReleases{""};  // the window, not the signature, is under test
    LoopbackService mService;
    ScriptedManager* mManager = nullptr;
    std::unique_ptr<Window> mWindow;
};

}  // namespace

TEST_F(WindowTest, BadChecksumBeforeTheInstallFailsTheUpdate)
{
    Release(std::string(32, '0'));
    mWindow->Init();
    EXPECT_TRUE(mWindow->isVisible());
    EXPECT_EQ(Message(), "Downloading latest version...");
    ASSERT_TRUE(Tick([&] { return Message() == "Update failed."; })) << Message();
    EXPECT_EQ(Status(), DownloadError);
    ASSERT_TRUE(Tick([&] { return mWindow->closes > 0; }));
    EXPECT_FALSE(ManualInstallShown());
    EXPECT_FALSE(mWindow->ShouldRelaunch());
}

TEST_F(WindowTest, StatusesTheWindowDoesNotHandleArePrintedAsNumbers)
{
    Track();
    for (UpdateStatus status : {Unknown, UpToDate, InstallerStart, OsNotSupported, static_cast<UpdateStatus>(12)})
    {
        testing::internal::CaptureStdout();
        Notify(status);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Update status not handled: " + std::to_string(status));
    }
    EXPECT_EQ(Message(), "");
    EXPECT_EQ(mWindow->closes, 0);
}

TEST_F(WindowTest, FailedInstallationOffersTheManualInstall)
{
    Track();
    Notify(InstallerAvailable);
    EXPECT_EQ(Status(), InstallerStart);  // the silent installation was launched
    EXPECT_EQ(Message(), "Install in progress...");

    Notify(Error);
    EXPECT_EQ(Message(), "Install failed.");
    EXPECT_TRUE(ManualInstallShown());
    EXPECT_TRUE(mWindow->GetPanel().GetQuitButton().isVisible());
    mWindow->timerCallback();
    EXPECT_EQ(mWindow->closes, 0) << "the window stays for the user's choice";

    Toravex::Updater::UpdaterPanel& panel = mWindow->GetPanel();
    panel.buttonClicked(&panel.GetQuitButton());
    EXPECT_EQ(mWindow->closes, 1);
    EXPECT_FALSE(mWindow->ShouldRelaunch());
}

TEST_F(WindowTest, CompletedInstallationRemovesTheInstallerAndAsksForTheRelaunch)
{
    WriteFile(Installer(), kContent);
    WriteFile(fs::path(Installer().string() + ".confirm"), "{\"size\": \"300000\"}");
    Track();
    ASSERT_EQ(Status(), InstallerAvailable);
    Notify(InstallerAvailable);  // the silent installation is launched

    Notify(InstallComplete);
    EXPECT_EQ(mWindow->closes, 1);
    EXPECT_TRUE(mWindow->ShouldRelaunch());
    EXPECT_FALSE(fs::exists(Installer()));
    EXPECT_FALSE(fs::exists(fs::path(Installer().string() + ".confirm")));

    // The installer's removal leaves the product needing an update; nothing starts again.
    Notify(UpdateNeeded);
    EXPECT_EQ(Status(), UpdateNeeded);
    EXPECT_FALSE(fs::exists(Installer()));
}

TEST_F(WindowTest, VanishedInstallerIsDownloadedOnceMore)
{
    Track();
    Notify(InstallerAvailable);
    Notify(UpdateNeeded);  // the install job found no installer
    EXPECT_EQ(Status(), DownloadInProgress);
    EXPECT_EQ(Message(), "Downloading latest version...");
    ASSERT_TRUE(Tick([&] { return Status() == InstallerStart; })) << "the new download is installed again";
    EXPECT_EQ(Message(), "Install in progress...");

    Notify(UpdateNeeded);  // and once more: the update fails as a failed download does
    EXPECT_EQ(Message(), "Update failed.");
    EXPECT_EQ(Status(), UpdateNeeded);
    ASSERT_TRUE(Tick([&] { return mWindow->closes > 0; }));
    EXPECT_FALSE(mWindow->ShouldRelaunch());
}

TEST_F(WindowTest, ResumptionsWaitOnTheTimerOneTwoFourEightAndSixteenSeconds)
{
    WriteFile(Installer(), kContent.substr(0, 1000));  // what the interrupted download kept
    Track();
    Notify(DownloadInProgress);
    mWindow->GetPanel().SetProgress(0.4);
    LogCapture log("window=info");
    Notify(DownloadPaused);
    EXPECT_EQ(Status(), DownloadPaused) << "resumed at once, without a wait";
    EXPECT_EQ(Message(), "Downloading latest version...");
    EXPECT_EQ(mWindow->GetPanel().GetProgress(), 0.4);

    // The timer resumes it once the wait is over, and not before.
    const auto paused = std::chrono::steady_clock::now();
    ASSERT_TRUE(Tick([&] { return Status() != DownloadPaused; }));
    EXPECT_GE(std::chrono::steady_clock::now() - paused, std::chrono::milliseconds(1000));
    EXPECT_EQ(Status(), DownloadInProgress);
    mManager->StopDownload("DEMO", true);

    // Each next interruption waits twice as long; the sixth fails the update.
    for (int i = 0; i < 5; ++i)
        Notify(DownloadPaused);
    EXPECT_EQ(Message(), "Update failed.");
    const std::string output = log.Finish();
    std::vector<std::string> waits;
    for (std::size_t at = output.find("resuming in "); at != std::string::npos; at = output.find("resuming in ", at + 1))
        waits.push_back(output.substr(at + 12, output.find('\n', at) - at - 12));
    EXPECT_EQ(waits, (std::vector<std::string>{"1 s", "2 s", "4 s", "8 s", "16 s"}));
}

TEST_F(WindowTest, AMessageIsLoggedOnlyWhenItChanges)
{
    WriteFile(Installer(), kContent);
    WriteFile(fs::path(Installer().string() + ".confirm"), "{\"size\": \"300000\"}");
    Track();
    LogCapture log("window=info");
    Notify(InstallerAvailable);
    Notify(InstallInProgress);
    Notify(InstallInProgress);
    Notify(Error);
    const std::string output = log.Finish();
    EXPECT_EQ(Message(), "Install failed.");
    const std::string line = "Message: Install in progress...\n";
    const std::size_t first = output.find(line);
    ASSERT_NE(first, std::string::npos) << output;
    EXPECT_EQ(output.find(line, first + 1), std::string::npos) << output;
    EXPECT_THAT(output, testing::HasSubstr("Message: Install failed.\n"));
}

TEST_F(WindowTest, InstallerOpenedForTheUserIsKeptAndNothingRelaunches)
{
    WriteFile(Installer(), kContent);
    WriteFile(fs::path(Installer().string() + ".confirm"), "{\"size\": \"300000\"}");
    Track();
    Notify(InstallerAvailable);
    Notify(Error);  // the silent installation failed
    ASSERT_EQ(Message(), "Install failed.");

    // Neither the package nor its folder could be opened: the choice stays on screen.
    mWindow->LaunchManualInstall();
    EXPECT_EQ(Status(), InstallerStart);
    Notify(InstallInProgress);
    Notify(Error);
    EXPECT_EQ(Message(), "Install failed.");
    EXPECT_TRUE(ManualInstallShown());
    EXPECT_EQ(mWindow->closes, 0);

    mWindow->LaunchManualInstall();
    EXPECT_EQ(Status(), InstallerStart);
    Notify(InstallComplete);  // the desktop has the package
    EXPECT_EQ(mWindow->closes, 1);
    EXPECT_FALSE(mWindow->ShouldRelaunch()) << "the update is not installed yet";
    EXPECT_EQ(ReadFile(Installer()), kContent);
    EXPECT_TRUE(fs::exists(fs::path(Installer().string() + ".confirm")));
}

// The privileged helper's request may wait for a password typed into polkit's own window, which
// an always-on-top window could cover.
TEST_F(WindowTest, WindowStepsBackWhileThePrivilegedRequestIsPending)
{
    TempDir volume;
    WriteFile(volume / "contents" / "Product.pkg", "package");
    MakeIsoImage(volume / "Demo.dmg", volume / "contents");
    const std::string image = ReadFile(volume / "Demo.dmg");
    mService.AddFile("Demo.dmg", image);
    Release(Check::ComputeChecksum(mService.FilesFolder() / "Demo.dmg"), image);

    // The helper's stand-in answers when the test says so, or when the test ends early.
    struct Helper
    {
        Helper()
        {
            Installer::SetPrivilegedRunner([this](const std::string&) {
                entered.set_value();
                return answered.get();
            });
        }
        ~Helper()
        {
            Answer(false);
            Installer::SetPrivilegedRunner(nullptr);
        }
        void Answer(bool value)
        {
            if (!answeredYet.exchange(true))
                answer.set_value(value);
        }
        std::promise<void> entered;
        std::future<void> inHelper = entered.get_future();
        std::promise<bool> answer;
        std::shared_future<bool> answered = answer.get_future().share();
        std::atomic<bool> answeredYet{false};
    };
    Helper helper;
    mWindow->Init();
    EXPECT_TRUE(mWindow->isAlwaysOnTop());
    ASSERT_TRUE(Tick([&] { return helper.inHelper.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    ASSERT_TRUE(Tick([&] { return !mWindow->isAlwaysOnTop(); })) << "still covering the prompt";
    EXPECT_EQ(Message(), "Install in progress...");

    helper.Answer(false);
    ASSERT_TRUE(Tick([&] { return Message() == "Install failed."; }));
    EXPECT_TRUE(Tick([&] { return mWindow->isAlwaysOnTop(); })) << "back on top once the request returned";
}
