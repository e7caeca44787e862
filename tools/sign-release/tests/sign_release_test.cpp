// Runs the real sign-release program.
#include "basictools/CDigest.h"
#include "basictools/signature.h"
#include "testsupport/Captured.h"
#include "testsupport/TempDir.h"

#include <boost/filesystem/operations.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
using namespace Toravex;
using namespace Toravex::Testing;
using testing::HasSubstr;

namespace {

Outcome SignRelease(const std::vector<std::string>& arguments)
{
    return RunCaptured(SIGN_RELEASE, arguments);
}

}  // namespace

TEST(SignRelease, CreatesAKeyAndSignsAFile)
{
    TempDir dir;
    const std::string key = (dir / "release.pem").string();
    const std::string file = (dir / "Product.dmg").string();
    WriteFile(file, PatternContent(100000));

    const Outcome created = SignRelease({"keygen", key});
    ASSERT_EQ(created.status, 0) << created.err;
    const std::string publicKey = created.out.substr(0, created.out.find('\n'));
    EXPECT_EQ(created.out, publicKey + "\n");
    EXPECT_EQ(publicKey.size(), 44u);
    EXPECT_EQ(fs::status(key).permissions(), fs::owner_read | fs::owner_write);
    EXPECT_EQ(signature::PublicKeyOf(ReadFile(key)), publicKey);
    EXPECT_EQ(SignRelease({"public-key", key}).out, publicKey + "\n");

    const Outcome signed_ = SignRelease({"sign", key, file});
    ASSERT_EQ(signed_.status, 0) << signed_.err;
    std::smatch members;
    ASSERT_TRUE(std::regex_match(signed_.out, members,
                                 std::regex("\"sha256\": \"([0-9a-f]{64})\",\n\"signature\": \"([A-Za-z0-9+/=]+)\"\n")))
        << signed_.out;
    CDigest digest(true);
    digest.UpdateFromFile(file);
    digest.Finish();
    EXPECT_EQ(members[1], digest.Sha256Hex());
    EXPECT_TRUE(signature::Verify(publicKey, digest.Sha256(), members[2]));
}

TEST(SignRelease, RefusalsAndUsage)
{
    TempDir dir;
    const std::string key = (dir / "release.pem").string();
    const std::string file = (dir / "Product.dmg").string();
    WriteFile(file, "release");
    ASSERT_EQ(SignRelease({"keygen", key}).status, 0);
    const std::string keyText = ReadFile(key);

    struct Case
    {
        std::vector<std::string> arguments;
        int status;
        std::string out;  // expected in standard output
        std::string err;  // expected in standard error
    };
    const std::vector<Case> cases = {
        {{"--help"}, 0, "Usage: sign-release keygen PRIVATE_KEY_FILE\n", ""},
        {{}, 2, "Usage: ", ""},
        {{"sign", key}, 2, "", "wrong number of arguments"},
        {{"verify", key, file}, 2, "", "unknown command"},
        {{"keygen", key}, 1, "", "cannot create " + key + ": File exists"},
        {{"sign", key, (dir / "missing.dmg").string()}, 1, "", "cannot read "},
        {{"sign", key, dir.Path().string()}, 1, "", "cannot read "},
        {{"sign", (dir / "missing.pem").string(), file}, 1, "", "cannot read "},
        {{"sign", file, file}, 1, "", "not an Ed25519 private key"},
        {{"public-key", file}, 1, "", "not an Ed25519 private key"},
    };
    for (const auto& c : cases)
    {
        const Outcome run = SignRelease(c.arguments);
        const std::string what = c.arguments.empty() ? "(none)" : c.arguments[0];
        EXPECT_EQ(run.status, c.status) << what;
        EXPECT_THAT(run.out, HasSubstr(c.out)) << what;
        EXPECT_THAT(run.err, HasSubstr(c.err)) << what;
        if (c.status != 0)
        {
            EXPECT_EQ(run.out.find("\"signature\": "), std::string::npos) << what;
        }
    }
    EXPECT_EQ(ReadFile(key), keyText);  // never replaced
}
