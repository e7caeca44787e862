#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <string>

namespace Toravex::Updater {

// A status message above a progress bar; in place of the bar, the "Launch Installer" and "Quit"
// buttons of the manual-install view. Knows nothing of updates. GUI thread only.
class UpdaterPanel : public juce::Component, public juce::Button::Listener
{
public:
    UpdaterPanel(const juce::String& name, std::function<void()> onLaunchInstaller, std::function<void()> onQuit);
    ~UpdaterPanel() override;

    void SetMessage(const std::string& message);
    // A fraction from 0 to 1; negative shows an empty bar without text. The bar picks the value
    // up on its own timer.
    void SetProgress(double progress);
    // True shows the two buttons in place of the bar; false returns to the progress view.
    void ShowManualInstall(bool show);

    void resized() override;
    void buttonClicked(juce::Button* button) override;

    // For tests and diagnostics.
    const juce::Label& GetMessageLabel() const { return mMessageLabel; }
    const juce::ProgressBar& GetProgressBar() const { return mProgressBar; }
    juce::TextButton& GetLaunchInstallerButton() { return mLaunchInstallerButton; }
    juce::TextButton& GetQuitButton() { return mQuitButton; }
    double GetProgress() const { return mProgress; }

private:
    double mProgress = 0.0;
    juce::Label mMessageLabel;
    juce::ProgressBar mProgressBar;
    juce::TextButton mLaunchInstallerButton;
    juce::TextButton mQuitButton;
    std::function<void()> mOnLaunchInstaller;
    std::function<void()> mOnQuit;
};

}  // namespace Toravex::Updater
