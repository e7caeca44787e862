/*
 * Checks three helpers against fixed expectations: replace_all must make a single left-to-right
 * pass, tokenize must append each non-empty run between delimiters to the caller's vector, and
 * GetDyLibFullPath must name this test binary by a normalized path. The last case also requires
 * GetDyLibFullPath to work when a program is started by a bare name that is found through PATH.
 */
#include "basictools/sharedobject.h"
#include "basictools/stlutils.h"
#include "platform/Process.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using Toravex::stlutils::replace_all;
using Toravex::stlutils::tokenize;

TEST(StlUtils, ReplaceAllMakesOneLeftToRightPass)
{
    struct Case { std::string text, from, to, expected; };
    const std::vector<Case> cases = {
        {"a/./b", "/./", "/", "a/b"},
        {"/././x", "/./", "/", "/./x"},  // text made by a replacement is not searched again
        {"aaa", "a", "aa", "aaaaaa"},    // nor is the inserted text
        {"abc", "x", "y", "abc"},
        {"", "a", "b", ""},
        {"abab", "ab", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(replace_all(c.text, c.from, c.to), c.expected) << c.text;
}

TEST(StlUtils, TokenizeAppendsNonEmptyRuns)
{
    struct Case { std::string text, delimiters; std::vector<std::string> expected; };
    const std::vector<Case> cases = {
        {"1.2.3", ".", {"1", "2", "3"}},
        {"..1..2.", ".", {"1", "2"}},
        {"", ".", {}},
        {"...", ".", {}},
        {"1.2.3", "", {"1.2.3"}},
        {"a b,c", " ,", {"a", "b", "c"}},
    };
    for (const auto& c : cases)
    {
        std::vector<std::string> tokens;
        tokenize(c.text, tokens, c.delimiters);
        EXPECT_EQ(tokens, c.expected) << c.text;
    }

    // The vector starts non-empty, which shows that tokenize adds after existing entries instead
    // of clearing them first.
    std::vector<std::string> tokens = {"kept"};
    tokenize("x.y", tokens, ".");
    EXPECT_EQ(tokens, (std::vector<std::string>{"kept", "x", "y"}));
}

TEST(StlUtils, DyLibFullPathNamesThisExecutable)
{
    const std::string path = Toravex::GetDyLibFullPath();
    EXPECT_NE(path.find("basictools_tests"), std::string::npos) << path;
    // The path must be normalized: a "/./" segment left in it fails here.
    EXPECT_EQ(path.find("/./"), std::string::npos);

    // Started by a bare name found on PATH, its argv[0] is no path at all.
    const boost::filesystem::path printer = boost::filesystem::canonical(IMAGE_PATH_PRINTER);
    const char* oldPath = std::getenv("PATH");
    const std::string kept = oldPath != nullptr ? oldPath : "";
    // The printer's folder goes first in PATH, so launching it by file name alone finds this copy
    // before any other.
    setenv("PATH", (printer.parent_path().string() + ":" + kept).c_str(), 1);
    std::string output;
    const int status = Toravex::Platform::RunProgram(printer.filename().string(), {}, &output);
    // PATH is restored before the checks, so the rest of the process sees the value it started
    // with.
    setenv("PATH", kept.c_str(), 1);
    EXPECT_EQ(status, 0);
    // The output must equal the canonical path exactly, with no trailing newline, even though the
    // printer was started without any folder in its name.
    EXPECT_EQ(output, printer.string());
}
