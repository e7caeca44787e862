#include "updater/UpdaterApp.h"

#include "basictools/logger/CLog.h"
#include "platform/Folders.h"
#include "updater/CommandLine.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace Toravex::Updater {

namespace {

// The lock file of one SKU. The SKU comes from the command line: every byte but letters, digits,
// ".", "_" and "-" is written as %XX, so the name stays one plain name inside the folder.
std::string LockFileName(const std::string& sku)
{
    std::string name;
    for (const char c : sku)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '.' || c == '_' || c == '-')
            name += c;
        else
        {
            char escaped[4];
            std::snprintf(escaped, sizeof(escaped), "%%%02X", byte);
            name += escaped;
        }
    }
    return name + ".lock";
}

}  // namespace

bool JUCEUpdaterApplication::sShouldRelaunch = false;
std::vector<std::string> JUCEUpdaterApplication::sRelaunchCommandLine;

void JUCEUpdaterApplication::LockUpdate(const std::string& sku)
{
    // Without the folder there is nothing to lock; the download then fails with its own line.
    const std::string folder = Platform::DownloadsFolder();
    std::string error;
    if (!Platform::CreatePrivateFolder(folder, error))
    {
        Log().buildLog("update_manager", eLogError, "Could not create the downloads folder ", folder, ": ", error);
        return;
    }
    switch (mUpdateLock.Acquire(folder + "/" + LockFileName(sku), error))
    {
        case Platform::FileLock::Acquired:
            break;
        case Platform::FileLock::Busy:
            std::cerr << "updater: an update of " << sku << " is already running" << std::endl;
            std::exit(1);
        case Platform::FileLock::Failed:
            Log().buildLog("update_manager", eLogError, "Could not lock the update of ", sku, ": ", error);
            break;
    }
}

void JUCEUpdaterApplication::initialise(const juce::String&)
{
    const auto commandLine = ParseCommandLine(getCommandLineParameterArray());
    if (!commandLine)
    {
        PrintUsage();
        std::exit(1);
    }
    sRelaunchCommandLine = commandLine->relaunchCommandLine;
    LockUpdate(commandLine->sku);

    mLookAndFeel = std::make_unique<UpdaterLookAndFeel>();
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
    juce::Desktop::getInstance().setDefaultLookAndFeel(nullptr);
}

}  // namespace Toravex::Updater

namespace Toravex {

juce::JUCEApplicationBase* juce_CreateApplication()
{
    return new Updater::JUCEUpdaterApplication();
}

}  // namespace Toravex
