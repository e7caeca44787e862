#include "updater/CommandLine.h"

#include "platform/Process.h"

#include <cstdlib>
#include <iostream>

namespace Toravex::Updater {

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
