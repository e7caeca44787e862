#include "basictools/sharedobject.h"
#include "basictools/stlutils.h"

#include <gtest/gtest.h>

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

    std::vector<std::string> tokens = {"kept"};
    tokenize("x.y", tokens, ".");
    EXPECT_EQ(tokens, (std::vector<std::string>{"kept", "x", "y"}));
}

TEST(StlUtils, DyLibFullPathNamesThisExecutable)
{
    const std::string path = Toravex::GetDyLibFullPath();
    EXPECT_NE(path.find("basictools_tests"), std::string::npos) << path;
    EXPECT_EQ(path.find("/./"), std::string::npos);
}
