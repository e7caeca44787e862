// The update window's reactions, on a private Xvfb. The manager is real and talks to a loopback
// service; where the installation steps cannot run here, a test double scripts the status that
// the install thread would leave.
#include "install/Check.h"
#include "testsupport/LoopbackService.h"
#include "testsupport/ReleaseKey.h"
#include "updater/UpdaterWindow.h"

#include <Poco/Process.h>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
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

    void Release(const std::string& checksum)
    {
        mService.AddFile("Demo.dmg", kContent);
        mService.AddRelease("DEMO", R"({"product_sku": "DEMO", "name": "Demo", "version": "1.2",
            "permalink": "{base}/files/Demo.dmg", "resources_site_link": "x", "size": )" +
                                        std::to_string(kContent.size()) + R"(, "checksum": ")" + checksum + "\"}");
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
