#include "basictools/logger/CLog.h"
#include "platform/DiskImage.h"
#include "platform/Process.h"
#include "updater/CommandLine.h"
#include "updater/UpdaterApp.h"

#include <iostream>

using Toravex::Updater::JUCEUpdaterApplication;

// Our own entry point instead of JUCE's application macro: the relaunch must happen after
// JUCE's message loop has returned.
int main(int argc, const char* argv[])
{
    juce::StringArray arguments;
    for (int i = 1; i < argc; ++i)
        arguments.add(juce::CharPointer_UTF8(argv[i]));
    const auto commandLine = Toravex::Updater::ParseCommandLine(arguments);

    if (!Toravex::Platform::HasDisplay())
    {
        // Without a display the GUI toolkit would crash; a usage error is still reported as such.
        if (!commandLine)
        {
            Toravex::Updater::PrintUsage();
            return 1;
        }
        std::cerr << "updater: no display available (set DISPLAY to a running X server)" << std::endl;
        return 1;
    }

    // Held until the process ends, or replaces itself by the product (the lock does not pass to it).
    // Taken before the GUI toolkit starts; a usage error is left to the application to report.
    Toravex::Platform::FileLock updateLock;
    if (commandLine)
    {
        if (!Toravex::Updater::LockUpdate(commandLine->sku, updateLock))
            return 1;
        // What killed runs left unpacked, and an installer that an earlier run opened for the user.
        Toravex::Platform::RemoveStaleVolumes();
    }

    juce::JUCEApplicationBase::createInstance = &Toravex::juce_CreateApplication;
    juce::JUCEApplicationBase::main(argc, argv);

    if (JUCEUpdaterApplication::sShouldRelaunch && !JUCEUpdaterApplication::sRelaunchCommandLine.empty())
        Toravex::Updater::Relaunch(JUCEUpdaterApplication::sRelaunchCommandLine);

    CSingleton<Toravex::CLog>::getInstance();
    CSingleton<Toravex::CLog>::destroyInstance();
    return 0;
}
