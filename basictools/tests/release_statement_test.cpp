#include "basictools/ReleaseStatement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Toravex::ReleaseStatement;

namespace {

const std::string kSha = std::string(64, 'a');
const std::string kPackageSha = std::string(64, 'b');

ReleaseStatement Demo()
{
    return {"DEMO", "1.2", "linux", "Demo 1_2.dmg", 380928, kSha, kPackageSha, ""};
}

const std::string kDemoText = "toravex-release 1\n"
                              "sku DEMO\n"
                              "version 1.2\n"
                              "platform linux\n"
                              "file Demo 1_2.dmg\n"
                              "size 380928\n"
                              "sha256 " +
                              kSha + "\npackage-sha256 " + kPackageSha + "\n";

}  // namespace

TEST(ReleaseStatement, CanonicalTextAndItsRoundTrip)
{
    EXPECT_EQ(Demo().Text(), kDemoText);
    ReleaseStatement zchunk = Demo();
    zchunk.zchunkHeaderSha256 = std::string(64, 'c');
    EXPECT_EQ(zchunk.Text(), kDemoText + "zchunk-header-sha256 " + std::string(64, 'c') + "\n");
    for (const auto& statement : {Demo(), zchunk})
    {
        const auto parsed = ReleaseStatement::Parse(statement.Text());
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->Text(), statement.Text());
        EXPECT_EQ(parsed->size, 380928);
        EXPECT_EQ(parsed->file, "Demo 1_2.dmg");
    }
}

// Only the one canonical spelling parses: a signed text can never mean two statements.
TEST(ReleaseStatement, ParseRefusesEveryOtherSpelling)
{
    const auto replaced = [](const std::string& from, const std::string& to) {
        std::string text = kDemoText;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const struct
    {
        const char* name;
        std::string text;
    } rows[] = {
        {"empty", ""},
        {"no final newline", kDemoText.substr(0, kDemoText.size() - 1)},
        {"other header", replaced("toravex-release 1", "toravex-release 2")},
        {"carriage returns", replaced("sku DEMO\n", "sku DEMO\r\n")},
        {"two blanks", replaced("sku DEMO", "sku  DEMO")},
        {"lines reordered", replaced("sku DEMO\nversion 1.2", "version 1.2\nsku DEMO")},
        {"line missing", replaced("platform linux\n", "")},
        {"unknown line", kDemoText + "comment x\n"},
        {"size with a leading zero", replaced("size 380928", "size 0380928")},
        {"size with a sign", replaced("size 380928", "size +380928")},
        {"size zero", replaced("size 380928", "size 0")},
        {"upper-case digest", replaced(kSha, std::string(64, 'A'))},
        {"short digest", replaced(kSha, std::string(63, 'a'))},
        {"sku with a slash", replaced("sku DEMO", "sku ../DEMO")},
        {"sku with a blank", replaced("sku DEMO", "sku DE MO")},
        {"file in a folder", replaced("file Demo 1_2.dmg", "file a/Demo.dmg")},
        {"control character", replaced("version 1.2", std::string("version 1.2\x01"))},
    };
    for (const auto& row : rows)
        EXPECT_FALSE(ReleaseStatement::Parse(row.text)) << row.name;
}

TEST(ReleaseStatement, IncompleteStatementsSayWhy)
{
    const auto with = [](auto change) {
        ReleaseStatement statement = Demo();
        change(statement);
        return statement.Why();
    };
    EXPECT_EQ(Demo().Why(), "");
    EXPECT_NE(with([](ReleaseStatement& s) { s.packageSha256.clear(); }).find("package sha256"), std::string::npos);
    EXPECT_NE(with([](ReleaseStatement& s) { s.sha256.clear(); }).find("sha256"), std::string::npos);
    EXPECT_NE(with([](ReleaseStatement& s) { s.size = 0; }).find("size"), std::string::npos);
    EXPECT_NE(with([](ReleaseStatement& s) { s.sku = ".hidden"; }).find("sku"), std::string::npos);
    EXPECT_NE(with([](ReleaseStatement& s) { s.version = "1.2\n"; }).find("version"), std::string::npos);
}
