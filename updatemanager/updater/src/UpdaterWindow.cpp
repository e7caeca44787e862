#include "updater/UpdaterWindow.h"

#include "basictools/logger/CLog.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <thread>

namespace Toravex::Updater {

using namespace Toravex::UpdateManager;

namespace {

constexpr int kPanelWidth = 300;
constexpr int kPanelHeight = 100;
constexpr int kTimerMs = 50;
constexpr int kResumptions = 5;  // the sixth paused report fails the update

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
    : juce::DocumentWindow("Auto Update", juce::Colours::lightgrey, juce::DocumentWindow::closeButton, true),
      mPanel("main", [this] { LaunchManualInstall(); }, [this] { closeButtonPressed(); }),
      mLogWindow("Log window"),
      mUpdateManager("", UPDATER_RESOURCES_HOST),
      mSku(sku)
{
}

UpdaterWindow::~UpdaterWindow()
{
    stopTimer();
    mUpdateManager.RemoveListener(this);
    // The members go in reverse order: the manager first, which ends its workers.
}

void UpdaterWindow::Init()
{
    mPanel.setBounds(0, 0, kPanelWidth, kPanelHeight);
    mPausedCount = 0;
    mUpdateManager.SetAdditionalProducts({mSku});
    mUpdateManager.Update(mSku);
    mUpdateManager.AddListener(this);  // after the update: the new record's event is not for us

    try
    {
        const int status = mUpdateManager.GetProduct(mSku).installer.GetStatus();
        if (status >= 0 && status < 32 && (kCannotStart & (1 << status)) != 0)
            std::exit(1);
    }
    catch (const std::out_of_range&)
    {
        std::exit(1);
    }

    if (!mUpdateManager.LaunchDownload(mSku, true))
        std::exit(1);
    ShowMessage("Downloading latest version...");

    setUsingNativeTitleBar(true);
    centreWithSize(kPanelWidth, kPanelHeight);
    setVisible(true);
    // The panel is a member: it is destroyed before the window's base, which then finds no
    // content left to delete.
    setContentOwned(&mPanel, true);
    toFront(true);
    setAlwaysOnTop(true);
    startTimer(kTimerMs);
}

void UpdaterWindow::Terminate()
{
    stopTimer();
    mUpdateManager.RemoveListener(this);
}

void UpdaterWindow::closeButtonPressed()
{
    juce::JUCEApplicationBase::quit();
}

void UpdaterWindow::timerCallback()
{
    mUpdateManager.ProcessState();
    mUpdateManager.ProcessCompletedInstallers();

    const ProductModel& product = mUpdateManager.Product(0);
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
    const ProductModel& product = mUpdateManager.Product(0);
    const UpdateStatus status = product.installer.GetStatus();
    switch (status)
    {
        case UpdateNeeded:
        case DownloadInProgress:
            mPausedCount = 0;
            ShowMessage("Downloading latest version...");
            mPanel.SetProgress(product.downloader->progress);
            break;
        case DownloadPaused:
            if (mPausedCount++ >= kResumptions)
            {
                mPanel.SetProgress(0);
                ShowMessage("Update failed.");
                mCloseRequested = true;
            }
            else
            {
                mUpdateManager.LaunchDownload(mSku, false);
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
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
                mUpdateManager.LaunchInstall(mSku, true);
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
            mUpdateManager.CancelDownload(mSku);  // removes the installer and its confirm file
            mShouldRelaunch = true;
            mCloseRequested = true;
            closeButtonPressed();
            break;
        default:
            std::cout << "Update status not handled: " << static_cast<int>(status) << std::flush;
            break;
    }
}

void UpdaterWindow::LaunchManualInstall()
{
    mUpdateManager.Update(mSku);
    if (mUpdateManager.LaunchInstall(mSku, false))
        setAlwaysOnTop(false);  // the installer's own window must be able to come in front
}

void UpdaterWindow::ShowMessage(const std::string& message)
{
    mPanel.SetMessage(message);
    Log().buildLog("window", eLogInfo, "Message: ", message);
}

}  // namespace Toravex::Updater
