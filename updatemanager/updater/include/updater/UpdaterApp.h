#pragma once

#include "updater/UpdaterWindow.h"
#include "updater/lookandfeel/UpdaterLookAndFeel.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <string>
#include <vector>

namespace Toravex::Updater {

// The application object. Runs on JUCE's message thread.
class JUCEUpdaterApplication : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override { return "Updater"; }
    const juce::String getApplicationVersion() override { return "1.0.7.59"; }
    bool moreThanOneInstanceAllowed() override { return true; }

    // Parses the command line (a usage error ends the process with status 1) and starts up.
    void initialise(const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted(const juce::String&) override {}

    // Read by main() once the message loop has ended.
    static bool sShouldRelaunch;
    static std::vector<std::string> sRelaunchCommandLine;

private:
    // Destroyed in reverse order: the look and feel first; shutdown has normally deleted the
    // window already.
    std::unique_ptr<UpdaterWindow> mWindow;
    std::unique_ptr<UpdaterLookAndFeel> mLookAndFeel;
};

}  // namespace Toravex::Updater

namespace Toravex {
// The factory JUCE calls to create the application object.
juce::JUCEApplicationBase* juce_CreateApplication();
}  // namespace Toravex
