// Delta downloads against nginx serving a tree that publish-release's library wrote.
#include "basictools/logger/CLog.h"
#include "basictools/signature.h"
#include "download/Downloader.h"
#include "install/Check.h"
#include "releasepublishing/Publish.h"
#include "resources/ProductDescriptionFactory.h"
#include "resources/ProductResources.h"
#include "testsupport/LogCapture.h"
#include "testsupport/ReleaseKey.h"
#include "testsupport/StaticWebServer.h"
#include "testsupport/TempDir.h"
#include "testsupport/WaitFor.h"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <random>
#include <regex>
#include <thread>

namespace fs = boost::filesystem;
using namespace Toravex;
using namespace Toravex::UpdateManager;
using namespace Toravex::Testing;
using testing::HasSubstr;
using testing::Not;

namespace {

// Each block is 64 KiB and an image has 40 of them, so Image() is 2,621,440 bytes and Image({17,
// 30}, 1) is 2,686,976.
constexpr std::size_t kBlock = 64 * 1024;
constexpr int kBlocks = 40;
// Deltas unpack and digest several MiB: slow under the sanitizers.
constexpr std::chrono::seconds kLimit{60};

// A release image of kBlocks "files" of random bytes; `changed` blocks get other bytes, and
// `added` blocks more come at the end.
std::string Image(const std::vector<int>& changed = {}, int added = 0)
{
    std::string image;
    // A block's bytes depend only on its index, so an unchanged block matches byte for byte
    // between two images. The block added at index 40 is new, because the 1.0 image stops at 39.
    for (int block = 0; block < kBlocks + added; ++block)
    {
        const bool other = std::find(changed.begin(), changed.end(), block) != changed.end();
        // Changed blocks are alike: a release repeats content, and so its chunks.
        std::mt19937_64 random(other ? 99991 : static_cast<std::uint64_t>(block));
        // Each draw gives 8 bytes, so 8192 draws fill one block. The words go in in host byte
        // order, so two images agree wherever their seeds agree.
        for (std::size_t i = 0; i < kBlock; i += 8)
        {
            const std::uint64_t word = random();
            image.append(reinterpret_cast<const char*>(&word), 8);
        }
    }
    return image;
}

// Each test starts with release 1.0 published into mFeed and its zchunk file copied to the seed
// path, as if 1.0 were installed. The test then publishes 1.1 and downloads it against that seed.
class DeltaDownloadTest : public testing::Test
{
protected:
    DeltaDownloadTest()
    {
        // Each test gets a fresh key pair. The private PEM signs every release published here, and
        // the public half is held in mKey for the fixture's lifetime.
        const auto keys = signature::GenerateKeyPair();
        mKeyPem = keys.privatePem;
        mKey.emplace(keys.publicBase64);
        Publish("1.0", "Demo_1_0.img", Image());
        // The seed as an installation of 1.0 left it.
        fs::create_directories(mSeed.parent_path());
        // Plain copy_file fails if the target exists. The seed is new here, while the first test
        // overwrites it on purpose for each case.
        fs::copy_file(mFeed / "files" / "Demo_1_0.img.zck", mSeed);
    }

    // Writes the content under mScratch so Publish has a file to read, then publishes it into
    // mFeed signed with the test's private key.
    void Publish(const std::string& version, const std::string& name, const std::string& content)
    {
        WriteFile(mScratch / name, content);
        Publishing::Release release;
        release.sku = "DEMO";
        release.name = "Demo";
        release.version = version;
        release.platform = "linux";
        release.privatePem = mKeyPem;
        release.file = mScratch / name;
        release.out = mFeed.Path();
        Publishing::Publish(release);
    }

    // The download job that the update manager makes of the published answer.
    DownloaderBackgrounder::Data Job(const StaticWebServer& server) const
    {
        boost::property_tree::ptree answer;
        // Reads the answer that Publish wrote for DEMO on linux and turns it into a
        // ProductDescription as seen from version 1.0, so the job describes the release offered to
        // a 1.0 installation.
        boost::property_tree::read_json((mFeed.Path() / Publishing::AnswerPath("DEMO", "linux")).string(), answer);
        ProductDescription description;
        // This uses EXPECT rather than ASSERT, since gtest's ASSERT macros only compile in
        // functions returning void.
        EXPECT_TRUE(ProductDescriptionFactory().Create("DEMO", "1.0",
                                                       ProductResources(answer).GetProductProperties(), description));
        DownloaderBackgrounder::Data data;
        // Both the whole file and its zchunk form are reached through this server, so its settings
        // decide how range requests are answered.
        data.url = server.Url(description.permalink);
        // The download lands in mDownloads under the permalink's file name. The tests read it back
        // from there, and DeltaCandidate derives its path from it.
        data.file = (mDownloads / fs::path(description.permalink).filename().string()).string();
        data.checksum = description.checksum;
        data.expectedSize = static_cast<std::int64_t>(description.size);
        data.release = {"DEMO",
                        description.version,
                        "linux",
                        fs::path(data.file).filename().string(),
                        0,
                        description.sha256,
                        description.packageSha256,
                        description.zchunkHeaderSha256};
        data.signature = description.signature;
        data.zchunkUrl = server.Url(description.zchunk);
        data.zchunkHeaderSha256 = description.zchunkHeaderSha256;
        // The seed path points into mCache, and a test may remove or overwrite that file before
        // Run to set up its case.
        data.seed = mSeed.string();
        return data;
    }

    // Polls HasStopped for up to kLimit. On timeout the check fails, but the state at that moment
    // is still returned, so the caller's comparison shows it.
    static DownloadState Run(DownloaderBackgrounder& downloader, const DownloaderBackgrounder::Data& data)
    {
        downloader.StartDownload(data);
        EXPECT_TRUE(WaitFor([&] { return downloader.HasStopped(); }, kLimit)) << "no verdict";
        return downloader.state;
    }

    std::optional<ScopedReleaseKey> mKey;
    std::string mKeyPem;
    TempDir mFeed;
    TempDir mScratch;
    TempDir mDownloads;
    TempDir mCache;
    // Built from mCache, which is declared above it. Declaring mSeed earlier would build the path
    // from a TempDir not yet constructed.
    fs::path mSeed = mCache / "seeds" / "DEMO.zck";
};

// Returns the first number followed by a space and the given words, or -1 if the log has none. For
// example, a log holding 524288 bytes from the network gives 524288 for the words bytes from the
// network.
std::int64_t NumberBefore(const std::string& log, const std::string& words)
{
    std::smatch match;
    const std::regex pattern("([0-9]+) " + words);
    return std::regex_search(log, match, pattern) ? std::stoll(match[1]) : -1;
}

}  // namespace

TEST_F(DeltaDownloadTest, FetchesOnlyTheChangedChunksAndFallsBackToTheWholeFile)
{
    // This image has 41 blocks. Blocks 17 and 30 get identical new bytes and block 40 is added, so
    // the new content is two distinct 64 KiB blocks beside 38 unchanged ones.
    const std::string next = Image({17, 30}, 1);  // two files changed, one added
    Publish("1.1", "Demo_1_1.img", next);
    // The 1.0 zchunk bytes, later served in place of the 1.1 zchunk file so that its header does
    // not match the digest the 1.1 answer carries.
    const std::string otherZchunk = ReadFile(mFeed / "files" / "Demo_1_0.img.zck");
    const struct
    {
        const char* name;
        StaticWebServer::Settings server;
        std::function<void(const fs::path& seed, const fs::path& feed)> setUp;
        bool delta;          // the release came through the delta
        bool severalRanges;  // some request asked for several ranges and got a 206
        int maxShare;        // most of the release fetched through the delta, in percent
        const char* logged;  // in the download log
    } cases[] = {
        {"no seed", {}, [](const fs::path& seed, const fs::path&) { fs::remove(seed); }, false, false, 0,
         "there is no seed yet"},
        {"with a seed", {}, [](const fs::path&, const fs::path&) {}, true, true, 20, "bytes from the seed"},
        {"a server that ignores multi-range requests", {{}, 0, 1}, [](const fs::path&, const fs::path&) {}, true,
         false, 20, "with the whole file; asking for one range a request"},
        {"a server that answers multi-range requests with the first range only", {{}, 0, 64, true},
         [](const fs::path&, const fs::path&) {}, true, true, 20, "with the first only; asking for one range a request"},
        {"a seed with corrupt chunks", {},
         [](const fs::path& seed, const fs::path&) {
             std::string bytes = ReadFile(seed);
             // Offsets start at a third of the seed and step by a fifth, so four bytes are
             // flipped, near 1/3, 8/15, 11/15 and 14/15 of the size. Several seed chunks then fail
             // and must come from the network, hence the 40 percent bound.
             for (std::size_t at = bytes.size() / 3; at < bytes.size(); at += bytes.size() / 5)
                 bytes[at] = static_cast<char>(~bytes[at]);
             WriteFile(seed, bytes);
         },
         true, true, 40, "bytes from the seed"},
        {"a seed that is no zchunk file", {},
         [](const fs::path& seed, const fs::path&) { WriteFile(seed, std::string(5000, 'x')); }, false, false,
         0, "cannot be read"},
        {"a header whose digest does not match", {},
         [&](const fs::path&, const fs::path& feed) { WriteFile(feed / "files" / "Demo_1_1.img.zck", otherZchunk); },
         false, false, 0, "is not the release's"},
    };
    // The untouched 1.1 zchunk. It is restored before each case because the header case overwrites
    // it, and it is what the copy kept beside the download must equal.
    const std::string published = ReadFile(mFeed / "files" / "Demo_1_1.img.zck");
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty download directory, the untouched 1.0 seed and the
        // published 1.1 zchunk, so no case sees what an earlier one left or changed.
        fs::remove_all(mDownloads.Path());
        fs::create_directories(mDownloads.Path());
        fs::copy_file(mFeed / "files" / "Demo_1_0.img.zck", mSeed, fs::copy_options::overwrite_existing);
        WriteFile(mFeed / "files" / "Demo_1_1.img.zck", published);
        // setUp runs after the reset and before the server starts, so its changes are what this
        // case's server and downloader see.
        c.setUp(mSeed, mFeed.Path());
        // Keeps the case's server settings but always points the root at the feed.
        StaticWebServer::Settings settings = c.server;
        settings.root = mFeed.Path();
        StaticWebServer server(settings);
        const DownloaderBackgrounder::Data data = Job(server);

        LogCapture capture("download=info");
        std::string log;
        {
            DownloaderBackgrounder downloader("Demo");
            // Every case must end Completed with full progress, including the cases where the
            // delta is refused and the whole file is fetched instead.
            EXPECT_EQ(Run(downloader, data), Completed);
            EXPECT_DOUBLE_EQ(downloader.progress, 1.0);
            log = capture.Finish();
        }
        // Whichever path was taken, the file on disk must be the 1.1 image byte for byte.
        EXPECT_EQ(ReadFile(data.file), next);
        EXPECT_THAT(log, HasSubstr(c.logged));
        // The zchunk form stays beside the download for the next seed, as the maker published it.
        EXPECT_EQ(ReadFile(DownloaderBackgrounder::DeltaCandidate(data.file)), published);

        // Counts the bytes the server sent for each path, which tells a whole-file download from a
        // delta one.
        const std::int64_t whole = server.BytesSent("/Demo_1_1.img");
        const std::int64_t delta = server.BytesSent("/Demo_1_1.img.zck");
        bool severalRanges = false;
        // A request counts as multi-range when its recorded line has a comma, as a Range header
        // listing several ranges does, and a 206 status.
        for (const std::string& request : server.Requests())
            severalRanges = severalRanges || (request.find(',') != std::string::npos && request.find(" 206 ") != std::string::npos);
        EXPECT_EQ(severalRanges, c.severalRanges);
        if (c.delta)
        {
            EXPECT_EQ(whole, 0);
            const std::int64_t fetched = NumberBefore(log, "bytes from the network");
            EXPECT_GT(fetched, 0);
            // maxShare bounds the network bytes. With 20 percent of a 2,686,976-byte release, at
            // most 537,395 bytes may be fetched.
            EXPECT_LT(fetched * 100, static_cast<std::int64_t>(next.size()) * c.maxShare);
            // More than half the release must come from the seed, so a delta that copies too
            // little from the seed also fails.
            EXPECT_GT(NumberBefore(log, "bytes from the seed"), static_cast<std::int64_t>(next.size()) / 2);
        }
        else
        {
            // A refused delta must fetch the whole release from the permalink, exactly its size,
            // and must log the fallback.
            EXPECT_EQ(whole, static_cast<std::int64_t>(next.size()));
            EXPECT_THAT(log, HasSubstr("downloading the whole file"));
            EXPECT_LT(delta, 64 * 1024);  // at most the header was asked for
        }
    }
}

TEST_F(DeltaDownloadTest, AnInterruptedDeltaKeepsTheFetchedChunks)
{
    // Every third block from block 2 on is changed, 13 in all, so the chunks to fetch are spread
    // over the whole release.
    std::vector<int> changed;
    for (int block = 2; block < kBlocks; block += 3)
        changed.push_back(block);
    const std::string next = Image(changed);
    Publish("1.1", "Demo_1_1.img", next);
    StaticWebServer server({mFeed.Path(), 256 * 1024, 64});
    const DownloaderBackgrounder::Data data = Job(server);

    LogCapture capture("download=info");
    std::string log;
    {
        DownloaderBackgrounder downloader("Demo");
        downloader.StartDownload(data);
        // The seed's chunks come at once; the fetched ones at the server's pace.
        double copied = 0;
        // copied records the progress once the seed's chunks push it past 20 percent. The next
        // wait needs five more points on top of that, so some network chunks have arrived before
        // the server stops.
        ASSERT_TRUE(WaitFor([&] { return (copied = downloader.progress) > 0.2; }, kLimit));
        ASSERT_TRUE(WaitFor([&] { return downloader.progress > copied + 0.05; }, kLimit));
        // Cutting the server off mid-download must end the job as Stopped and leave no file at the
        // target path.
        server.Stop();
        ASSERT_TRUE(WaitFor([&] { return downloader.HasStopped(); }, kLimit));
        EXPECT_EQ(downloader.state, Stopped);
        EXPECT_FALSE(fs::exists(data.file));

        // The second Run reuses data built before the stop, so it relies on Start bringing the
        // server back on the same URLs.
        server.Start();
        EXPECT_EQ(Run(downloader, data), Completed);
        log = capture.Finish();
    }
    EXPECT_EQ(ReadFile(data.file), next);
    // What the first attempt fetched is kept with what it copied from the seed.
    const std::int64_t copied = NumberBefore(log, "bytes from the seed and");
    EXPECT_GT(NumberBefore(log, "bytes from the network so far are kept"), 0);
    // The bytes kept must exceed what came from the seed alone, which shows the fetched chunks
    // were kept as well.
    EXPECT_GT(NumberBefore(log, "bytes kept from before"), copied);
    EXPECT_GT(copied, 0);
    // The resumed download stays a delta, so nothing is ever taken from the whole-file path.
    EXPECT_EQ(server.BytesSent("/Demo_1_1.img"), 0);
}
