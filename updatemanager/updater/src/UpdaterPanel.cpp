/*
 * Implements the status panel's two views: a centred message label above either a progress bar or
 * two buttons. The buttons forward their clicks to the callbacks given at construction.
 */
#include "updater/UpdaterPanel.h"

namespace Toravex::Updater {

UpdaterPanel::UpdaterPanel(const juce::String& name, std::function<void()> onLaunchInstaller,
                           std::function<void()> onQuit)
    : juce::Component(name),
      mMessageLabel("message", ""),
      mProgressBar(mProgress),
      mLaunchInstallerButton("Launch Installer"),
      mQuitButton("Quit"),
      mOnLaunchInstaller(std::move(onLaunchInstaller)),
      mOnQuit(std::move(onQuit))
{
    mMessageLabel.setJustificationType(juce::Justification::centred);
    mLaunchInstallerButton.addListener(this);
    mQuitButton.addListener(this);
    addAndMakeVisible(mMessageLabel);
    addAndMakeVisible(mProgressBar);
    // Added hidden: the buttons appear only through ShowManualInstall(true).
    addChildComponent(mLaunchInstallerButton);
    addChildComponent(mQuitButton);
}

UpdaterPanel::~UpdaterPanel()
{
    mLaunchInstallerButton.removeListener(this);
    mQuitButton.removeListener(this);
}

void UpdaterPanel::SetMessage(const std::string& message)
{
    mMessageLabel.setText(juce::String::fromUTF8(message.c_str()), juce::sendNotificationAsync);
}

void UpdaterPanel::SetProgress(double progress)
{
    mProgress = progress;
}

void UpdaterPanel::ShowManualInstall(bool show)
{
    mProgressBar.setVisible(!show);
    mLaunchInstallerButton.setVisible(show);
    mQuitButton.setVisible(show);
}

void UpdaterPanel::resized()
{
    const int w = getWidth();
    const int h = getHeight();
    // At 300 x 100, the label takes the top 50 px and the 30 px bar spans x 10 to 290, y 45 to 75.
    // The 110 x 24 buttons sit at x 20 and x 170, y 51.
    const int barHeight = std::min(h / 2, 30);
    mMessageLabel.setBounds(0, 0, w, h / 2);
    mProgressBar.setBounds(10, 3 * h / 4 - barHeight, w - 20, barHeight);
    mLaunchInstallerButton.setBounds(w / 4 - 55, 3 * h / 4 - 24, 110, 24);
    mQuitButton.setBounds(3 * w / 4 - 55, 3 * h / 4 - 24, 110, 24);
}

void UpdaterPanel::buttonClicked(juce::Button* button)
{
    // Either callback may be empty; a click on that button then does nothing.
    if (button == &mLaunchInstallerButton)
    {
        if (mOnLaunchInstaller)
            mOnLaunchInstaller();
    }
    else if (button == &mQuitButton && mOnQuit)
        mOnQuit();
}

}  // namespace Toravex::Updater
