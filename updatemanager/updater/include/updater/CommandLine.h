#pragma once

#include "platform/FileLock.h"

#include <juce_core/juce_core.h>

#include <optional>
#include <string>
#include <vector>

namespace Toravex::Updater {

struct CommandLine
{
    std::string sku;
    // The arguments after the first "--", exactly as received: no shell sits between the updater
    // and the relaunched program, so nothing would remove quotes added here.
    std::vector<std::string> relaunchCommandLine;
};

// Reads `--product-sku SKU [-- RELAUNCH_ARG ...]` from the arguments after the program name.
// Empty when no SKU was given.
std::optional<CommandLine> ParseCommandLine(const juce::StringArray& arguments);

// The two usage lines, on standard output.
void PrintUsage();

// Replaces the process by the relaunch command line: argv is the stored texts unchanged; the
// program's path is the first of them without surrounding double quotes. Calls exit(1) if that fails.
[[noreturn]] void Relaunch(const std::vector<std::string>& relaunchCommandLine);

// Two updaters for one product would delete each other's download. Takes the SKU's lock in the
// downloads folder; when another updater holds it, says so on standard error and returns false.
// A lock that cannot be taken at all is logged and does not stop the update.
bool LockUpdate(const std::string& sku, Platform::FileLock& lock);

}  // namespace Toravex::Updater
