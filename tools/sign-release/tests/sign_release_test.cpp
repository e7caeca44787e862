// Runs the real sign-release program.
#include "basictools/CDigest.h"
#include "basictools/ReleaseStatement.h"
#include "basictools/signature.h"
#include "testsupport/Captured.h"
#include "testsupport/DiskImages.h"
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

// `SIGN_RELEASE` is the tool's path, given by the build; the `Outcome` carries the exit status,
// standard output and standard error.
Outcome SignRelease(const std::vector<std::string>& arguments)
{
    return RunCaptured(SIGN_RELEASE, arguments);
}

}  // namespace

// Feeds the whole string in one `Update` and reads the hexadecimal digest after `Finish`; the
// tests compare it with the digests the tool prints.
std::string Sha256Of(const std::string& content)
{
    CDigest digest(true);
    digest.Update(content.data(), content.size());
    digest.Finish();
    return digest.Sha256Hex();
}

TEST(SignRelease, CreatesAKeyAndSignsReleaseStatements)
{
    TempDir dir;
    const std::string key = (dir / "release.pem").string();
    // On success `keygen` writes the private key file and prints the public key as its only line.
    const Outcome created = SignRelease({"keygen", key});
    ASSERT_EQ(created.status, 0) << created.err;
    const std::string publicKey = created.out.substr(0, created.out.find('\n'));
    EXPECT_EQ(created.out, publicKey + "\n");
    // 44 base64 characters encode 32 bytes (11 groups of 4, the last padded), the size of an
    // Ed25519 public key.
    EXPECT_EQ(publicKey.size(), 44u);
    // The private key file must be readable and writable by its owner only, with no other bits.
    EXPECT_EQ(fs::status(key).permissions(), fs::owner_read | fs::owner_write);
    EXPECT_EQ(signature::PublicKeyOf(ReadFile(key)), publicKey);
    // `public-key` must derive the same text from the file that `keygen` printed.
    EXPECT_EQ(SignRelease({"public-key", key}).out, publicKey + "\n");

    // A package is its own package; an image's package is the one at the top of its volume.
    const std::string package = PatternContent(100000);
    // The same bytes stand alone and at the top of the volume, so both rows expect the same
    // `package_sha256`.
    WriteFile(dir / "Product.pkg", package);
    WriteFile(dir / "volume" / "Product.pkg", package);
    WriteFile(dir / "volume" / "README.txt", "read me");
    MakeIsoImage(dir / "Product 1.2.dmg", dir / "volume");
    const struct
    {
        std::string file;
        std::string platform;  // empty: the default
        bool zchunk;           // its zchunk form is made and signed too
    } rows[] = {{"Product.pkg", "", false}, {"Product 1.2.dmg", "mac", false}, {"Product 1.2.dmg", "", true}};
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.file + (row.zchunk ? " with its zchunk form" : ""));
        const std::string file = (dir / row.file).string();
        const std::string zchunk = file + ".zck";
        // Removed first, so the `fs::exists` check below reports only what this run wrote.
        fs::remove(zchunk);
        std::vector<std::string> arguments = {"sign", key, file, "--version", "1.2", "--sku", "PRODUCT"};
        if (!row.platform.empty())
            arguments.insert(arguments.end(), {"--platform", row.platform});
        if (row.zchunk)
            arguments.insert(arguments.end(), {"--zchunk", zchunk});
        const Outcome signed_ = SignRelease(arguments);
        ASSERT_EQ(signed_.status, 0) << signed_.err;
        std::smatch members;
        // The output must be exactly these lines in this order; group 1 is the file's SHA-256, 2
        // the package's, 3 the optional zchunk line with its header digest in 4, and 5 the base64
        // signature.
        ASSERT_TRUE(std::regex_match(signed_.out, members,
                                     std::regex("\"sha256\": \"([0-9a-f]{64})\",\n\"package_sha256\": "
                                                "\"([0-9a-f]{64})\",\n(\"zchunk_header_sha256\": \"([0-9a-f]{64})\",\n)?"
                                                "\"signature\": \"([A-Za-z0-9+/=]+)\"\n")))
            << signed_.out;
        const std::string content = ReadFile(file);
        EXPECT_EQ(members[1], Sha256Of(content));
        EXPECT_EQ(members[2], Sha256Of(package));
        // The zchunk line appears exactly when `--zchunk` was given.
        EXPECT_EQ(members[3].matched, row.zchunk);
        EXPECT_EQ(fs::exists(zchunk), row.zchunk);
        if (row.zchunk)
        {
            // The zchunk tools' own reading of the file it wrote.
            EXPECT_THAT(RunCaptured("zck_read_header", {zchunk}).out, HasSubstr("Header checksum: " + members[4].str()));
            // `unzck -c` decompresses to standard output, which must equal the signed file byte
            // for byte.
            EXPECT_EQ(RunCaptured("unzck", {"-c", zchunk}).out, content);
        }
        // The statement is rebuilt from the known inputs, with "linux" when no platform was given;
        // `members[4]` is empty when the zchunk line did not match.
        const ReleaseStatement statement{"PRODUCT",
                                         "1.2",
                                         row.platform.empty() ? "linux" : row.platform,
                                         row.file,
                                         static_cast<std::int64_t>(content.size()),
                                         Sha256Of(content),
                                         Sha256Of(package),
                                         members[4]};
        // Verifying over the rebuilt text ties every field (sku, version, platform, name, size and
        // digests) to the signature.
        EXPECT_TRUE(signature::Verify(publicKey, statement.Text(), members[5]));
    }
}

TEST(SignRelease, RefusalsAndUsage)
{
    TempDir dir;
    const std::string key = (dir / "release.pem").string();
    const std::string file = (dir / "Product.pkg").string();
    WriteFile(file, "release");
    ASSERT_EQ(SignRelease({"keygen", key}).status, 0);
    // Images that hold no single flat package, and one that is no image at all.
    const auto image = [&dir](const std::string& name, const std::vector<std::string>& files) {
        const fs::path volume = dir / (name + ".volume");
        fs::create_directories(volume);
        for (const auto& entry : files)
        {
            if (entry.back() == '/')
                fs::create_directories(volume / entry / "Contents");
            else
                WriteFile(volume / entry, "package");
        }
        MakeIsoImage(dir / name, volume);
    };
    image("empty.dmg", {"README.txt"});
    image("two.dmg", {"a.pkg", "b.pkg"});
    image("bundle.dmg", {"Bundle.pkg/"});
    WriteFile(dir / "text.dmg", "not an image");
    // Kept so that the end of the test can show that no refused command rewrote the key.
    const std::string keyText = ReadFile(key);

    struct Case
    {
        std::vector<std::string> arguments;
        int status;
        std::string out;  // expected in standard output
        std::string err;  // expected in standard error
    };
    // Status 0 is for help, 2 for usage errors (argument count, unknown command) and 1 for
    // refusals at run time; an empty expected text matches any output.
    const std::vector<Case> cases = {
        {{"--help"}, 0, "Usage: sign-release keygen PRIVATE_KEY_FILE\n", ""},
        {{}, 2, "Usage: ", ""},
        {{"sign", key}, 2, "", "wrong number of arguments"},
        {{"sign", key, file}, 2, "", "wrong number of arguments"},
        {{"sign", key, file, "--sku", "A"}, 2, "", "wrong number of arguments"},
        {{"sign", key, file, "--sku", "A", "--version"}, 2, "", "wrong number of arguments"},
        {{"sign", key, file, "--sku", "A", "--version", "1", "--size", "3"}, 2, "", "wrong number of arguments"},
        {{"sign", key, (dir / "empty.dmg").string(), "--sku", "A", "--version", "1"}, 1, "", "holds no package"},
        {{"sign", key, (dir / "two.dmg").string(), "--sku", "A", "--version", "1"}, 1, "", "more than one package"},
        {{"sign", key, (dir / "bundle.dmg").string(), "--sku", "A", "--version", "1"}, 1, "", "is a bundle"},
        {{"sign", key, (dir / "text.dmg").string(), "--sku", "A", "--version", "1"}, 1, "", "cannot unpack"},
        {{"sign", key, file, "--sku", "../A", "--version", "1"}, 1, "", "the sku is empty or not a plain name"},
        {{"verify", key, file}, 2, "", "unknown command"},
        {{"keygen", key}, 1, "", "cannot create " + key + ": File exists"},
        {{"sign", key, (dir / "missing.dmg").string(), "--sku", "A", "--version", "1"}, 1, "", "cannot read "},
        {{"sign", key, file, "--sku", "A", "--version", "1", "--zchunk", (dir / "missing" / "Product.pkg.zck").string()},
         1, "", "cannot open "},
        {{"sign", key, dir.Path().string(), "--sku", "A", "--version", "1"}, 1, "", "cannot read "},
        {{"sign", (dir / "missing.pem").string(), file, "--sku", "A", "--version", "1"}, 1, "", "cannot read "},
        {{"sign", file, file, "--sku", "A", "--version", "1"}, 1, "", "not an Ed25519 private key"},
        {{"public-key", file}, 1, "", "not an Ed25519 private key"},
    };
    for (const auto& c : cases)
    {
        const Outcome run = SignRelease(c.arguments);
        // Failures are labelled with the command, or "(none)" for an empty argument list.
        const std::string what = c.arguments.empty() ? "(none)" : c.arguments[0];
        EXPECT_EQ(run.status, c.status) << what;
        EXPECT_THAT(run.out, HasSubstr(c.out)) << what;
        EXPECT_THAT(run.err, HasSubstr(c.err)) << what;
        // A refused run must never print a signature line, even a partial one.
        if (c.status != 0)
        {
            EXPECT_EQ(run.out.find("\"signature\": "), std::string::npos) << what;
        }
    }
    EXPECT_EQ(ReadFile(key), keyText);  // never replaced
}
