/*
 * Publishes image files into a temporary feed folder through Publishing::Publish, then reads the
 * answer back as the updater does, through ProductResources and ProductDescriptionFactory. The
 * fixture makes a fresh key pair for each test and writes its private PEM to release.pem so the
 * command-line case can pass it by path. Each release comes from a version and a content written
 * to "Demo VERSION.img". The tests check the answer's fields, the zchunk file and its signed
 * header digest, the refusal to republish a version without replace, that earlier files are kept,
 * and the exit status and messages of the PUBLISH_RELEASE executable.
 */
#include "basictools/ReleaseStatement.h"
#include "basictools/signature.h"
#include "download/ZchunkDelta.h"
#include "releasepublishing/Publish.h"
#include "resources/ProductDescriptionFactory.h"
#include "resources/ProductResources.h"
#include "testsupport/Captured.h"
#include "testsupport/TempDir.h"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fs = boost::filesystem;
using namespace Toravex;
using namespace Toravex::Testing;
using Toravex::UpdateManager::ProductDescription;
using testing::HasSubstr;

namespace {

class PublishReleaseTest : public testing::Test
{
protected:
    PublishReleaseTest() : mKeys(signature::GenerateKeyPair()) { WriteFile(mDir / "release.pem", mKeys.privatePem); }

    Publishing::Release Release(const std::string& version, const std::string& content)
    {
        const fs::path file = mDir / ("Demo " + version + ".img");
        WriteFile(file, content);
        // The source file is named from the version, so a second call with the same version
        // overwrites the earlier source. The output always goes to mDir/feed.
        return {"DEMO", "Demo", version, "linux", mKeys.privatePem, file, mDir / "feed", "", "", false};
    }

    // The published answer as the updater reads it.
    ProductDescription Answer() const
    {
        boost::property_tree::ptree answer;
        // Reads the answer file that Publish wrote at AnswerPath for DEMO and linux under the feed
        // folder.
        boost::property_tree::read_json((mDir / "feed" / Publishing::AnswerPath("DEMO", "linux")).string(), answer);
        const UpdateManager::ProductResources resources(answer);
        EXPECT_TRUE(resources.IsValidResources());
        ProductDescription description;
        // Failures are recorded with EXPECT rather than ASSERT, so the caller still gets whatever
        // description was filled in and can report on it.
        EXPECT_TRUE(UpdateManager::ProductDescriptionFactory().Create("DEMO", "1.0", resources.GetProductProperties(),
                                                                      description));
        return description;
    }

    signature::KeyPair mKeys;
    TempDir mDir;
};

}  // namespace

TEST_F(PublishReleaseTest, WritesASignedAnswerTheReleaseAndItsZchunkForm)
{
    const std::string content = PatternContent(200000);
    Publishing::Release release = Release("1.2", content);
    Publishing::Publish(release);

    const ProductDescription description = Answer();
    EXPECT_EQ(description.version, "1.2");
    // The space in the file name is percent-escaped. With no base URL set, the link is relative to
    // the feed root.
    EXPECT_EQ(description.permalink, "/files/Demo%201.2.img");
    EXPECT_EQ(description.zchunk, "/files/Demo%201.2.img.zck");
    EXPECT_EQ(description.size, content.size());
    EXPECT_EQ(ReadFile(mDir / "feed" / "files" / "Demo 1.2.img"), content);
    // The header digest is the published .zck's, and the signature covers it.
    EXPECT_EQ(description.zchunkHeaderSha256,
              UpdateManager::Zchunk::Compress(mDir / "feed" / "files" / "Demo 1.2.img", mDir / "again.zck"));
    EXPECT_EQ(ReadFile(mDir / "again.zck"), ReadFile(mDir / "feed" / "files" / "Demo 1.2.img.zck"));
    // Rebuilds the statement from the answer's own fields. Verifying it proves the signature
    // covers them, and the same statement with an empty zchunk digest must fail, which proves the
    // digest is part of the signed text.
    const ReleaseStatement statement{"DEMO",         "1.2", "linux", "Demo 1.2.img", static_cast<std::int64_t>(content.size()),
                                     description.sha256, description.packageSha256, description.zchunkHeaderSha256};
    EXPECT_TRUE(signature::Verify(mKeys.publicBase64, statement.Text(), description.signature));
    ReleaseStatement withoutZchunk = statement;
    withoutZchunk.zchunkHeaderSha256.clear();
    EXPECT_FALSE(signature::Verify(mKeys.publicBase64, withoutZchunk.Text(), description.signature));

    // Republishing the same version with replace and a base URL turns the permalink into an
    // absolute link under that base.
    release.baseUrl = "https://cdn.example.com/feed";
    release.replace = true;
    Publishing::Publish(release);
    EXPECT_EQ(Answer().permalink, "https://cdn.example.com/feed/files/Demo%201.2.img");
}

TEST_F(PublishReleaseTest, KeepsEarlierFilesAndRefusesToRepublishAVersion)
{
    Publishing::Publish(Release("1.2", "first"));
    const std::string answer = ReadFile(mDir / "feed" / Publishing::AnswerPath("DEMO", "linux"));
    // A second publish of 1.2 without replace must throw "already published" and leave both the
    // answer and the file from the first publish untouched.
    try
    {
        Publishing::Publish(Release("1.2", "second"));
        ADD_FAILURE() << "republished";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_THAT(error.what(), HasSubstr("already published"));
    }
    EXPECT_EQ(ReadFile(mDir / "feed" / Publishing::AnswerPath("DEMO", "linux")), answer);
    EXPECT_EQ(ReadFile(mDir / "feed" / "files" / "Demo 1.2.img"), "first");

    // With replace set, the same version overwrites the published file.
    Publishing::Release again = Release("1.2", "second");
    again.replace = true;
    Publishing::Publish(again);
    EXPECT_EQ(ReadFile(mDir / "feed" / "files" / "Demo 1.2.img"), "second");

    Publishing::Publish(Release("1.3", "third"));
    EXPECT_EQ(Answer().version, "1.3");
    // A new version in an earlier release's file would pull it from under its downloads.
    Publishing::Release sameFile = Release("1.3", "fourth");
    sameFile.version = "1.4";
    EXPECT_THROW(Publishing::Publish(sameFile), std::runtime_error);
    EXPECT_EQ(ReadFile(mDir / "feed" / "files" / "Demo 1.3.img"), "third");
    EXPECT_EQ(Answer().version, "1.3");
    // No earlier image or zchunk file was removed by the later or refused publishes.
    for (const char* kept : {"Demo 1.2.img", "Demo 1.2.img.zck", "Demo 1.3.img", "Demo 1.3.img.zck"})
        EXPECT_TRUE(fs::exists(mDir / "feed" / "files" / kept)) << kept;
}

TEST_F(PublishReleaseTest, CommandLine)
{
    WriteFile(mDir / "Demo.img", "content");
    const std::string key = (mDir / "release.pem").string();
    const std::string out = (mDir / "feed").string();
    const std::string file = (mDir / "Demo.img").string();
    // Each case is an argument list, an exit status and a substring expected in stdout plus
    // stderr. Status 2 marks a usage error, 1 a failed publish and 0 success. The cases run in
    // order against one feed, so the second 1.0 publish fails and the --replace one that follows
    // succeeds.
    const struct
    {
        std::vector<std::string> arguments;
        int status;
        const char* said;
    } cases[] = {
        {{"--sku", "DEMO", "--name", "Demo", "--version", "1.0", "--out", out, file}, 2, "--key is required"},
        {{"--sku", "DEMO", "--name", "Demo", "--version", "1.0", "--key", key, "--out", out}, 2, "exactly one"},
        {{"--sku", "DEMO", "--bogus", "--out", out, file}, 2, "unknown option --bogus"},
        {{"--sku", "DEMO", "--name", "Demo", "--version", "1.0", "--key", key, "--out", out, file}, 0, "Published"},
        {{"--sku", "DEMO", "--name", "Demo", "--version", "1.0", "--key", key, "--out", out, file}, 1,
         "already published"},
        {{"--sku", "DEMO", "--name", "Demo", "--version", "1.0", "--key", key, "--out", out, "--replace", file}, 0,
         "Published"},
        {{"--sku", "../x", "--name", "Demo", "--version", "1.1", "--key", key, "--out", out, file}, 1, "sku"},
    };
    for (const auto& c : cases)
    {
        const Outcome outcome = RunCaptured(PUBLISH_RELEASE, c.arguments);
        EXPECT_EQ(outcome.status, c.status) << outcome.err;
        EXPECT_THAT(outcome.out + outcome.err, HasSubstr(c.said));
    }
    // The "../x" SKU is refused without anything being created outside the feed.
    EXPECT_FALSE(fs::exists(mDir / "x"));
}
