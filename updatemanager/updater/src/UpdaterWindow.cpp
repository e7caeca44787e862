#include "updater/UpdaterWindow.h"

#include "basictools/logger/CLog.h"

#include <cstdlib>
#include <iostream>
#include <stdexcept>

namespace Toravex::Updater {

using namespace Toravex::UpdateManager;

namespace {

constexpr int kPanelWidth = 300;
constexpr int kPanelHeight = 100;
constexpr int kTimerMs = 50;
constexpr int kResumptions = 5;  // the sixth paused report fails the update
// The wait before the first resumption, doubled for each next one (1, 2, 4, 8 and 16 s), so
// that the five of them outlast a network outage of half a minute.
constexpr std::chrono::seconds kFirstResumptionDelay{1};

// Unknown, OsNotSupported and Error: the product cannot be updated.
constexpr int kCannotStart = (1 << Unknown) | (1 << OsNotSupported) | (1 << Error);

}  // namespace

UpdaterWindow::SecondaryWindow::SecondaryWindow(const juce::String& name)
    : juce::DocumentWindow(name, juce::Colours::white, juce::DocumentWindow::allButtons, true)
{
}

void UpdaterWindow::SecondaryWindow::closeButtonPressed()
{
    setVisible(false);
}

UpdaterWindow::UpdaterWindow(const std::string& sku)
    : UpdaterWindow(sku, std::make_unique<UpdateManager::UpdateManager>("", UPDATER_RESOURCES_HOST))
{
}

UpdaterWindow::UpdaterWindow(const std::string& sku, std::unique_ptr<UpdateManager::UpdateManager> updateManager)
    : juce::DocumentWindow("Auto Update", juce::Colours::lightgrey, juce::DocumentWindow::closeButton, true),
      mPanel("main", [this] { LaunchManualInstall(); }, [this] { closeButtonPressed(); }),
      mLogWindow("Log window"),
      mUpdateManager(std::move(updateManager)),
      mSku(sku)
{
}

UpdaterWindow::~UpdaterWindow()
{
    Terminate();
    // The members go in reverse order: the manager first, which ends its workers.
}

void UpdaterWindow::RefuseToStart()
{
    Terminate();
    // exit() runs the exit-time teardown of the log engine; no worker may still log by then.
    mUpdateManager.reset();
    std::exit(1);
}

void UpdaterWindow::Init()
{
    mPanel.setBounds(0, 0, kPanelWidth, kPanelHeight);
    mPausedCount = 0;
    mUpdateManager->SetAdditionalProducts({mSku});
    mUpdateManager->Update(mSku);
    mUpdateManager->AddListener(this);  // after the update: the new record's event is not for us

    try
    {
        const int status = mUpdateManager->GetProduct(mSku).installer.GetStatus();
        if (status >= 0 && status < 32 && (kCannotStart & (1 << status)) != 0)
            RefuseToStart();
    }
    catch (const std::out_of_range&)
    {
        RefuseToStart();
    }

    if (!mUpdateManager->LaunchDownload(mSku, true))
        RefuseToStart();
    ShowMessage("Downloading latest version...");

    setUsingNativeTitleBar(true);
    centreWithSize(kPanelWidth, kPanelHeight);
    setVisible(true);
    // The panel is a member: it is destroyed before the window's base, which then finds no
    // content left to delete.
    setContentOwned(&mPanel, true);
    toFront(true);
    mKeepOnTop = true;
    setAlwaysOnTop(true);
    startTimer(kTimerMs);
}

void UpdaterWindow::Terminate()
{
    stopTimer();
    if (mUpdateManager)
        mUpdateManager->RemoveListener(this);
}

void UpdaterWindow::closeButtonPressed()
{
    juce::JUCEApplicationBase::quit();
}

void UpdaterWindow::timerCallback()
{
    if (mResumeAt && Clock::now() >= *mResumeAt)
    {
        mResumeAt.reset();
        mUpdateManager->LaunchDownload(mSku, false);
    }
    mUpdateManager->ProcessState();
    mUpdateManager->ProcessCompletedInstallers();

    const ProductModel& product = mUpdateManager->Product(0);
    // Out of the way of the authorization prompt while the privileged helper waits for it.
    const bool onTop = mKeepOnTop && !product.installer.IsPrivilegedRequestPending();
    if (onTop != isAlwaysOnTop())
        setAlwaysOnTop(onTop);
    switch (product.installer.GetStatus())
    {
        case DownloadInProgress:
            mPanel.SetProgress(product.downloader->progress);
            break;
        case DownloadError:
        case Error:
            if (mInstallLaunched)
            {
                ShowMessage("Install failed.");
                mPanel.ShowManualInstall(true);
            }
            else
                mCloseRequested = true;
            break;
        case InstallInProgress:
            if (product.installer.GetProgress() >= 0)
                mPanel.SetProgress(product.installer.GetProgress());
            break;
        default:
            break;
    }

    if (mCloseRequested)
        closeButtonPressed();
}

void UpdaterWindow::ShowFailure()
{
    mPanel.SetProgress(0);
    if (mInstallLaunched)
    {
        ShowMessage("Install failed.");
        mPanel.ShowManualInstall(true);
    }
    else
    {
        ShowMessage("Update failed.");
        mCloseRequested = true;
    }
}

void UpdaterWindow::notify(const ProductChangedEvent&)
{
    // Once the installation is complete or handed to the user, the window only waits to close:
    // the statuses that the removal of the installer and the collection of the job bring must
    // not start anything.
    if (mFinished)
        return;
    const ProductModel& product = mUpdateManager->Product(0);
    const UpdateStatus status = product.installer.GetStatus();
    switch (status)
    {
        case UpdateNeeded:
            if (mInstallLaunched)  // the install job ended without an installer to run
            {
                DownloadVanishedInstaller();
                break;
            }
            [[fallthrough]];
        case DownloadInProgress:
            mPausedCount = 0;
            ShowMessage("Downloading latest version...");
            mPanel.SetProgress(product.downloader->progress);
            break;
        case DownloadPaused:
            if (mPausedCount >= kResumptions)
            {
                mPanel.SetProgress(0);
                ShowMessage("Update failed.");
                mCloseRequested = true;
            }
            else
            {
                // The timer resumes it; message and bar stay as they are meanwhile.
                const auto delay = kFirstResumptionDelay * (1 << mPausedCount++);
                mResumeAt = Clock::now() + delay;
                Log().buildLog("window", eLogInfo, "Download interrupted; resuming in ", delay.count(), " s");
            }
            break;
        case DownloadError:
        case Error:
            ShowFailure();
            break;
        case InstallerAvailable:
            if (!mInstallLaunched)
            {
                mInstallLaunched = true;
                mUpdateManager->LaunchInstall(mSku, true);
                ShowMessage("Install in progress...");
                mPanel.SetProgress(-1);
            }
            break;
        case InstallInProgress:
            ShowMessage("Install in progress...");
            if (product.installer.GetProgress() >= 0)
                mPanel.SetProgress(product.installer.GetProgress());
            break;
        case InstallComplete:
            mFinished = true;
            mCloseRequested = true;
            // Opened for the user, the update is not installed yet: no relaunch, and what the
            // desktop was given stays for its installer (the next run removes it).
            if (!mManualInstall)
            {
                mUpdateManager->CancelDownload(mSku);  // removes the installer and its confirm file
                mShouldRelaunch = true;
            }
            closeButtonPressed();
            break;
        default:
            std::cout << "Update status not handled: " << static_cast<int>(status) << std::flush;
            break;
    }
}

void UpdaterWindow::DownloadVanishedInstaller()
{
    mInstallLaunched = false;  // the next verified download is installed again
    const bool again = !mInstallerDownloadedAgain;
    mInstallerDownloadedAgain = true;
    if (!again || !mUpdateManager->LaunchDownload(mSku, true))
    {
        ShowFailure();
        return;
    }
    mPausedCount = 0;
    ShowMessage("Downloading latest version...");
    mPanel.SetProgress(0);
}

void UpdaterWindow::LaunchManualInstall()
{
    mUpdateManager->Update(mSku);
    if (mUpdateManager->LaunchInstall(mSku, false))
    {
        mManualInstall = true;
        mKeepOnTop = false;  // the installer's own window must be able to come in front
        setAlwaysOnTop(false);
    }
}

void UpdaterWindow::ShowMessage(const std::string& message)
{
    if (message == mPanel.GetMessageLabel().getText().toStdString())
        return;
    mPanel.SetMessage(message);
    Log().buildLog("window", eLogInfo, "Message: ", message);
}

}  // namespace Toravex::Updater
