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

    // There is no update window yet: nothing to drive, so the message loop ends at once.
    quit();
}

void JUCEUpdaterApplication::shutdown()
{
    juce::Desktop::getInstance().setDefaultLookAndFeel(nullptr);
}

}  // namespace Toravex::Updater

namespace Toravex {

juce::JUCEApplicationBase* juce_CreateApplication()
{
    return new Updater::JUCEUpdaterApplication();
}

}  // namespace Toravex
