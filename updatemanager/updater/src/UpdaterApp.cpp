/*
 * Creates the updater's application object. initialise parses the arguments, installs the look and
 * feel as the default, and builds and starts the window. shutdown copies the window's relaunch
 * decision into a static for main() before deleting the window.
 */
#include "updater/UpdaterApp.h"

#include "updater/CommandLine.h"

#include <cstdlib>

namespace Toravex::Updater {

bool JUCEUpdaterApplication::sShouldRelaunch = false;
std::vector<std::string> JUCEUpdaterApplication::sRelaunchCommandLine;

void JUCEUpdaterApplication::initialise(const juce::String&)
{
    const auto commandLine = ParseCommandLine(getCommandLineParameterArray());
    if (!commandLine)
    {
        PrintUsage();
        std::exit(1);
    }
    sRelaunchCommandLine = commandLine->relaunchCommandLine;

    mLookAndFeel = std::make_unique<UpdaterLookAndFeel>();
    // Set before the window is built, so its components draw with it.
    juce::LookAndFeel::setDefaultLookAndFeel(mLookAndFeel.get());
    mWindow = std::make_unique<UpdaterWindow>(commandLine->sku);
    mWindow->Init();
}

void JUCEUpdaterApplication::shutdown()
{
    if (mWindow)
    {
        sShouldRelaunch = mWindow->ShouldRelaunch();
        // Deleting the window deletes its update manager, which ends the download and install workers.
        mWindow.reset();
    }
    // Clears the default before mLookAndFeel is destroyed with the application object.
    juce::Desktop::getInstance().setDefaultLookAndFeel(nullptr);
}

}  // namespace Toravex::Updater

namespace Toravex {

juce::JUCEApplicationBase* juce_CreateApplication()
{
    return new Updater::JUCEUpdaterApplication();
}

}  // namespace Toravex
