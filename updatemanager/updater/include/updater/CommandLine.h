#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <string>
#include <vector>

namespace Toravex::Updater {

struct CommandLine
{
    std::string sku;
    // The arguments after the first "--", each wrapped in double quotes.
    std::vector<std::string> relaunchCommandLine;
};

// Reads `--product-sku SKU [-- RELAUNCH_ARG ...]` from the arguments after the program name.
// Empty when no SKU was given.
std::optional<CommandLine> ParseCommandLine(const juce::StringArray& arguments);

// The two usage lines, on standard output.
void PrintUsage();

// Replaces the process by the relaunch command line: argv is the stored texts unchanged, quotes
// included; only the program path loses its surrounding quotes. Calls exit(1) if that fails.
[[noreturn]] void Relaunch(const std::vector<std::string>& relaunchCommandLine);

}  // namespace Toravex::Updater
