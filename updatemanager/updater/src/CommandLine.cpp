#include "updater/CommandLine.h"

#include "basictools/logger/CLog.h"
#include "platform/Folders.h"
#include "platform/Process.h"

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

std::optional<CommandLine> ParseCommandLine(const juce::StringArray& arguments)
{
    CommandLine result;
    bool expectSku = false;
    bool afterSeparator = false;
    for (const juce::String& argument : arguments)
    {
        if (afterSeparator)
            result.relaunchCommandLine.push_back(argument.toStdString());
        else if (expectSku)
        {
            result.sku = argument.toStdString();
            expectSku = false;
        }
        else if (argument == "--product-sku")
            expectSku = true;
        else if (argument == "--")
            afterSeparator = true;
    }
    if (expectSku || result.sku.empty())
        return std::nullopt;
    return result;
}

void PrintUsage()
{
    std::cout << "Usage: updater --product-sku SKU [-- RELAUNCH_ARG [RELAUNCH_ARG ...]]" << std::endl;
    std::cout << "Example: updater --product-sku myproduct -- \"/Application/Toravex/My Product.app\" myarg1 myarg2"
              << std::endl;
}

void Relaunch(const std::vector<std::string>& relaunchCommandLine)
{
    // A caller may still quote the program's path as a shell would want it.
    std::string path = relaunchCommandLine.empty() ? std::string() : relaunchCommandLine.front();
    if (!path.empty() && path.front() == '"')
        path.erase(0, 1);
    if (!path.empty() && path.back() == '"')
        path.pop_back();
    Platform::ReplaceProcess(path, relaunchCommandLine);
    std::exit(1);
}

}  // namespace Toravex::Updater

namespace Toravex::Updater {

bool LockUpdate(const std::string& sku, Platform::FileLock& lock)
{
    // Without the folder there is nothing to lock; the download then fails with its own line.
    const std::string folder = Platform::DownloadsFolder();
    std::string error;
    if (!Platform::CreatePrivateFolder(folder, error))
    {
        Log().buildLog("update_manager", eLogError, "Could not create the downloads folder ", folder, ": ", error);
        return true;
    }
    switch (lock.Acquire(folder + "/" + LockFileName(sku), error))
    {
        case Platform::FileLock::Acquired:
            break;
        case Platform::FileLock::Busy:
            std::cerr << "updater: an update of " << sku << " is already running" << std::endl;
            return false;
        case Platform::FileLock::Failed:
            Log().buildLog("update_manager", eLogError, "Could not lock the update of ", sku, ": ", error);
            break;
    }
    return true;
}

}  // namespace Toravex::Updater
