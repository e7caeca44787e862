#pragma once

#include "basictools/eventsystem.h"
#include "updatemanager/UpdateManager.h"
#include "updater/UpdaterPanel.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace Toravex::Updater {

// The updater's one visible window and the driver of the whole update: it starts the update for
// its SKU, advances the manager from a 50 ms timer, shows progress and messages, resumes paused
// downloads up to five times (after 1, 2, 4, 8 and 16 s, timed by the timer), launches the
// installation, and ends the application.
// Everything here runs on the GUI thread; the manager notifies synchronously.
class UpdaterWindow : public juce::DocumentWindow,
                      public IEventListener<UpdateManager::ProductChangedEvent>,
                      public juce::Timer
{
public:
    // A window that is created and never shown.
    class SecondaryWindow : public juce::DocumentWindow
    {
    public:
        explicit SecondaryWindow(const juce::String& name);
        void closeButtonPressed() override;
    };

    // Updates `sku` from the resources host the program was built with.
    explicit UpdaterWindow(const std::string& sku);
    // Drives `updateManager` instead: another host, or statuses scripted by a test.
    UpdaterWindow(const std::string& sku, std::unique_ptr<UpdateManager::UpdateManager> updateManager);
    ~UpdaterWindow() override;

    // Starts the update and shows the window; ends the process with status 1 when the product
    // cannot be updated (no record, unknown, unsupported system, error) or the download cannot
    // start. Before that exit the download and install workers are stopped and joined.
    virtual void Init();
    virtual void Terminate();

    void closeButtonPressed() override;
    void notify(const UpdateManager::ProductChangedEvent& event) override;
    void timerCallback() override;
    // The "Launch Installer" button.
    void LaunchManualInstall();

    // Set once the silent installation completed; the application then relaunches the product.
    // An installer opened for the user ends the window without it.
    bool ShouldRelaunch() const { return mShouldRelaunch; }

    // For tests and diagnostics.
    UpdaterPanel& GetPanel() { return mPanel; }

private:
    // Shows `message`, and logs it only when it differs from the one shown.
    void ShowMessage(const std::string& message);
    void ShowFailure();
    // The install job found no installer: download it again, once per update.
    void DownloadVanishedInstaller();
    // Stops and joins the manager's workers, then ends the process with status 1.
    [[noreturn]] void RefuseToStart();

    using Clock = std::chrono::steady_clock;

    UpdaterPanel mPanel;
    SecondaryWindow mLogWindow;
    // Never null; a pointer so that a test or another host can supply it.
    std::unique_ptr<UpdateManager::UpdateManager> mUpdateManager;
    bool mCloseRequested = false;
    std::string mSku;
    bool mShouldRelaunch = false;
    bool mInstallLaunched = false;
    int mPausedCount = 0;
    std::optional<Clock::time_point> mResumeAt;  // when the timer resumes the paused download
    bool mInstallerDownloadedAgain = false;
    bool mManualInstall = false;  // "Launch Installer" started the job
    bool mFinished = false;       // installed or handed to the user: only closing is left
    bool mKeepOnTop = false;      // above other windows once shown, except while a password may be asked for
};

}  // namespace Toravex::Updater
