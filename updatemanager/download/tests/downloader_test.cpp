#include "basictools/CDigest.h"
#include "basictools/signature.h"
#include "LocalhostTls.h"
#include "download/Downloader.h"
#include "install/Check.h"
#include "testsupport/LogCapture.h"
#include "testsupport/LoopbackService.h"
#include "testsupport/ReleaseKey.h"
#include "testsupport/WaitFor.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/filesystem/operations.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <thread>

namespace fs = boost::filesystem;
using namespace Toravex;
using namespace Toravex::UpdateManager;
using namespace Toravex::Testing;
using testing::HasSubstr;

namespace {

const std::string kContent = PatternContent(300 * 1000);

// Runs one download job to its verdict.
DownloadState Download(DownloaderBackgrounder& downloader, const DownloaderBackgrounder::Data& data)
{
    downloader.StartDownload(data);
    EXPECT_TRUE(WaitFor([&] { return downloader.HasStopped(); })) << "no verdict for " << data.url;
    return downloader.state;
}

class DownloaderTest : public testing::Test
{
protected:
    DownloaderTest()
    {
        mUrl = mService.AddFile("p.dmg", kContent);
        mMd5 = Check::ComputeChecksum(mService.FilesFolder() / "p.dmg");
    }

    DownloaderBackgrounder::Data Job(const std::string& url, const std::string& checksum,
                                     std::int64_t startingPosition = 0)
    {
        DownloaderBackgrounder::Data data;
        data.url = url;
        data.file = (mDownloads / "p.dmg").string();
        data.checksum = checksum;
        data.expectedSize = static_cast<std::int64_t>(kContent.size());
        data.startingPosition = startingPosition;
        return data;
    }

    ScopedReleaseKey mUnsignedReleases{""};  // whatever the build's key; cases set their own
    LoopbackService mService;
    TempDir mDownloads;
    std::string mUrl;
    std::string mMd5;
};

}  // namespace

TEST_F(DownloaderTest, DownloadsResumesAndVerifies)
{
    enum class Sum { Correct, UpperCase, None };
    struct Case
    {
        const char* what;
        std::string query;
        std::optional<std::string> partial;  // what lies in the file before the job
        std::int64_t startingPosition;
        Sum sum;
        DownloadState state;
        std::optional<std::string> file;     // the file afterwards, when it is checked
        bool removed;                        // no file afterwards
        std::string logged;
        std::string range;                   // the Range header the server saw
    };
    const std::string half = kContent.substr(0, 150000);
    const std::vector<Case> cases = {
        {"complete and matching", "", std::nullopt, 0, Sum::Correct, Completed, kContent, false, "", ""},
        {"upper-case expected checksum", "", std::nullopt, 0, Sum::UpperCase, Failed, std::nullopt, true,
         "Bad checksum for ", ""},
        {"no expected checksum", "", std::nullopt, 0, Sum::None, Completed, kContent, false,
         ". Can't verify download.", ""},
        {"no Content-Length: the release's size", "?nolength=1", std::nullopt, 0, Sum::Correct, Completed, kContent,
         false, "Invalid expected size for ", ""},
        {"no Content-Length nor checksum", "?nolength=1", std::nullopt, 0, Sum::None, Completed, kContent, false,
         "Invalid expected size for ", ""},
        {"no Content-Length, range ignored: the whole file again", "?nolength=1&norange=1", half, 150000, Sum::Correct,
         Completed, kContent, false, "Server ignored the range request", "bytes=150000-"},
        {"no Content-Length, cut short", "?nolength=1&close=1000", std::nullopt, 0, Sum::Correct, Failed,
         std::nullopt, true, " is 1000 while 300000 is expected", ""},
        {"resume after half", "", half, 150000, Sum::Correct, Completed, kContent, false, "", "bytes=150000-"},
        {"resume at the exact end", "", kContent, 300000, Sum::Correct, Completed, kContent, false, "",
         "bytes=300000-"},
        {"partial not matching the offset", "", std::string(1000, 'x'), 500, Sum::Correct, Completed, kContent, false,
         "", ""},
        {"offset without a file", "", std::nullopt, 500, Sum::Correct, Completed, kContent, false, "", ""},
        {"server ignores Range", "?norange=1", half, 150000, Sum::None, Completed, kContent, false,
         "Server ignored the range request", "bytes=150000-"},
        {"206 from byte 0", "?rangefrom=0", half, 150000, Sum::Correct, Completed, kContent, false,
         "Server ignored the range request", "bytes=150000-"},
        {"206 from another offset", "?rangefrom=1000", half, 150000, Sum::Correct, Completed, kContent, false,
         "Server answered from byte 1000 instead of 150000", ""},
        {"drop mid-body", "?drop=100000", std::nullopt, 0, Sum::Correct, Stopped, std::nullopt, false,
         "Download complete (", ""},
        {"clean close before the length", "?close=1000", std::nullopt, 0, Sum::Correct, Stopped,
         kContent.substr(0, 1000), false, "Download complete (", ""},
        {"not found", "?status=404", std::nullopt, 0, Sum::Correct, Failed, std::nullopt, true, "", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const fs::path file = mDownloads / "p.dmg";
        fs::remove(file);
        if (c.partial)
            WriteFile(file, *c.partial);
        const std::string expected =
            c.sum == Sum::Correct ? mMd5 : c.sum == Sum::UpperCase ? boost::algorithm::to_upper_copy(mMd5) : "";
        mService->ClearRequests();

        LogCapture log("download=debug");
        DownloadState state;
        std::string computed;
        {
            DownloaderBackgrounder downloader("Product");
            state = Download(downloader, Job(mUrl + c.query, expected, c.startingPosition));
            computed = downloader.checksum;
        }
        const std::string output = log.Finish();

        EXPECT_EQ(state, c.state);
        if (c.file)
        {
            EXPECT_EQ(ReadFile(file), *c.file);
        }
        EXPECT_EQ(fs::exists(file), !c.removed);
        if (state == Completed)
        {
            // The digest taken while writing, over a kept part too, is the finished file's.
            EXPECT_EQ(computed, Check::ComputeChecksum(file));
        }
        EXPECT_THAT(output, HasSubstr(c.logged));
        EXPECT_THAT(output, HasSubstr("HttpDownload Start " + mUrl + c.query + " -> \"" + file.string() +
                                      "\" (expected size: 300000, checksum: " + expected + "\n"));
        ASSERT_FALSE(mService->Requests().empty());
        EXPECT_EQ(mService->Requests().back().Header("Range"), c.range);
    }
}

TEST_F(DownloaderTest, AnEmptyOrUnmeasuredDownloadNeverCompletes)
{
    const std::string empty = mService.AddFile("empty.dmg", "");
    for (const std::string& url : {empty, mUrl + "?nolength=1"})
    {
        SCOPED_TRACE(url);
        DownloaderBackgrounder downloader("Product");
        DownloaderBackgrounder::Data job = Job(url, "");
        job.expectedSize = 0;
        EXPECT_EQ(Download(downloader, job), Failed);
        EXPECT_FALSE(fs::exists(mDownloads / "p.dmg"));
    }
}

TEST_F(DownloaderTest, InterruptedDownloadResumesToAnIdenticalFile)
{
    DownloaderBackgrounder downloader("Product");
    ASSERT_EQ(Download(downloader, Job(mUrl + "?drop=100000", mMd5)), Stopped);
    const std::int64_t partial = Check::ComputeSize(mDownloads / "p.dmg");
    EXPECT_GT(partial, 0);
    EXPECT_LE(partial, 100000);

    EXPECT_EQ(Download(downloader, Job(mUrl, mMd5, partial)), Completed);
    EXPECT_EQ(ReadFile(mDownloads / "p.dmg"), kContent);
    EXPECT_EQ(downloader.checksum, mMd5);
    EXPECT_EQ(downloader.progress, 1.0);
}

TEST_F(DownloaderTest, UnreachableOrUntrustedServerIsResumableAndFtpFails)
{
    LoopbackService untrusted(LocalhostServerContext());
    const std::string selfSigned = untrusted.AddFile("p.dmg", kContent);

    LogCapture log("download=error");
    {
        DownloaderBackgrounder downloader("Product");
        EXPECT_EQ(Download(downloader, Job("127.0.0.1:1/p.dmg", mMd5)), Stopped);
        EXPECT_EQ(Download(downloader, Job(selfSigned, mMd5)), Stopped);
        EXPECT_FALSE(fs::exists(mDownloads / "p.dmg"));  // no empty file for a refused server
        EXPECT_EQ(Download(downloader, Job("FTP://user:pw@host/p.dmg", mMd5)), Failed);
    }
    const std::string output = log.Finish();
    EXPECT_THAT(output, HasSubstr("|  error | FTP downloads are not supported: FTP://user:***@host/p.dmg\n"));
    EXPECT_FALSE(fs::exists(mDownloads / "p.dmg.confirm"));
}

TEST_F(DownloaderTest, StopRequestsEndATransferAndKeepThePartialFile)
{
    DownloaderBackgrounder downloader("Product");
    const std::string slow = mUrl + "?rate=200000";  // 1.5 s for the whole file

    downloader.StartDownload(Job(slow, mMd5));
    ASSERT_TRUE(WaitFor([&] { return downloader.state == Downloading && downloader.progress > 0.05; }));
    downloader.StopDownload(false);
    ASSERT_TRUE(WaitFor([&] { return downloader.HasStopped(); }));
    EXPECT_EQ(downloader.state, Stopped);
    const std::int64_t partial = Check::ComputeSize(mDownloads / "p.dmg");
    EXPECT_GT(partial, 0);
    EXPECT_LT(partial, 300000);

    // With waiting, the call returns only once the worker has left the transfer.
    downloader.StartDownload(Job(slow, mMd5, partial));
    ASSERT_TRUE(WaitFor([&] { return downloader.state == Downloading; }));
    downloader.StopDownload(true);
    EXPECT_EQ(downloader.state, Stopped);

    // A stop request while nothing runs is not kept for the next download.
    downloader.StopDownload(false);
    const std::int64_t resumed = Check::ComputeSize(mDownloads / "p.dmg");
    EXPECT_EQ(Download(downloader, Job(mUrl, mMd5, resumed)), Completed);
    EXPECT_EQ(ReadFile(mDownloads / "p.dmg"), kContent);
}

TEST_F(DownloaderTest, ATricklingTransferShowsProgressAndStops)
{
    DownloaderBackgrounder downloader("Product");
    downloader.StartDownload(Job(mUrl + "?rate=50", mMd5));  // a whole read block would take minutes
    ASSERT_TRUE(WaitFor([&] { return downloader.state == Downloading && downloader.progress > 0.0; }));
    downloader.StopDownload(true);
    EXPECT_EQ(downloader.state, Stopped);
    const std::int64_t partial = Check::ComputeSize(mDownloads / "p.dmg");
    EXPECT_GT(partial, 0);
    EXPECT_LT(partial, 8192);
}

TEST_F(DownloaderTest, DestroyingMidTransferStopsAndDiscardsQueuedJobs)
{
    auto downloader = std::make_unique<DownloaderBackgrounder>("Product");
    downloader->StartDownload(Job(mUrl + "?rate=100000", mMd5));
    ASSERT_TRUE(WaitFor([&] { return downloader->state == Downloading; }));
    DownloaderBackgrounder::Data queued = Job(mUrl, mMd5);
    queued.file = (mDownloads / "second.dmg").string();
    downloader->StartDownload(queued);

    downloader.reset();
    EXPECT_LT(Check::ComputeSize(mDownloads / "p.dmg"), 300000);
    EXPECT_FALSE(fs::exists(mDownloads / "second.dmg"));
}

TEST_F(DownloaderTest, HasStoppedByState)
{
    DownloaderBackgrounder downloader("Product");
    const std::vector<std::pair<DownloadState, bool>> cases = {
        {Idle, false}, {Downloading, false}, {Stopped, true}, {Completed, true}, {Failed, true}};
    for (const auto& [state, stopped] : cases)
    {
        downloader.state = state;
        EXPECT_EQ(downloader.HasStopped(), stopped) << state;
    }
    downloader.state = Idle;
}

// The signature covers a statement naming the product, the version, the file and both digests:
// the bytes alone, signed for another product or version, are not enough.
TEST_F(DownloaderTest, SignedReleasesNeedTheMakersStatement)
{
    const signature::KeyPair maker = signature::GenerateKeyPair();
    const signature::KeyPair stranger = signature::GenerateKeyPair();
    CDigest digest(true);
    digest.Update(kContent.data(), kContent.size());
    digest.Finish();
    const std::string sha256 = digest.Sha256Hex();
    const std::string packageSha256(64, 'b');
    const ReleaseStatement expected{"SKU1", "1.2", "linux", "p.dmg", 0, "", packageSha256, ""};
    const auto signedAs = [&](auto change, const std::string& key) {
        ReleaseStatement statement = expected;
        statement.size = static_cast<std::int64_t>(kContent.size());
        statement.sha256 = sha256;
        change(statement);
        return signature::Sign(key, statement.Text());
    };
    const auto same = [](ReleaseStatement&) {};
    const std::string good = signedAs(same, maker.privatePem);

    struct Case
    {
        const char* what;
        std::string key;  // the release key; empty: releases are not signed
        std::string sha256, signature;
        std::optional<std::string> partial;
        DownloadState state;
        std::string logged;
        std::string packageSha256 = std::string(64, 'b');
    };
    const std::vector<Case> cases = {
        {"no key: the members are ignored", "", "bogus", "bogus", std::nullopt, Completed, ""},
        {"good signature", maker.publicBase64, sha256, good, std::nullopt, Completed, ""},
        {"good signature, resumed", maker.publicBase64, sha256, good, kContent.substr(0, 1000), Completed, ""},
        {"good signature, no sha256 member", maker.publicBase64, "", good, std::nullopt, Completed, ""},
        {"signed with another key", maker.publicBase64, sha256, signedAs(same, stranger.privatePem), std::nullopt,
         Failed, "|  error | Bad signature for "},
        {"statement for another product", maker.publicBase64, sha256,
         signedAs([](ReleaseStatement& s) { s.sku = "SKU2"; }, maker.privatePem), std::nullopt, Failed,
         "|  error | Bad signature for "},
        {"statement for another version", maker.publicBase64, sha256,
         signedAs([](ReleaseStatement& s) { s.version = "1.1"; }, maker.privatePem), std::nullopt, Failed,
         "|  error | Bad signature for "},
        {"statement of other bytes", maker.publicBase64, sha256,
         signedAs([](ReleaseStatement& s) { s.sha256 = std::string(64, 'a'); }, maker.privatePem), std::nullopt,
         Failed, "|  error | Bad signature for "},
        {"statement for another package", maker.publicBase64, sha256, good, std::nullopt, Failed,
         "|  error | Bad signature for ", std::string(64, 'c')},
        {"no package_sha256 member", maker.publicBase64, sha256, good, std::nullopt, Failed,
         "|  error | Cannot verify ", ""},
        {"missing signature", maker.publicBase64, sha256, "", std::nullopt, Failed, "|  error | No signature for "},
        {"sha256 not the file's", maker.publicBase64, std::string(64, 'a'), good, std::nullopt, Failed,
         "|  error | Bad sha256 for "},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const fs::path file = mDownloads / "p.dmg";
        fs::remove(file);
        if (c.partial)
            WriteFile(file, *c.partial);
        ScopedReleaseKey key(c.key);
        DownloaderBackgrounder::Data job = Job(mUrl, mMd5, c.partial ? c.partial->size() : 0);
        job.release = expected;
        job.release.sha256 = c.sha256;
        job.release.packageSha256 = c.packageSha256;
        job.signature = c.signature;

        LogCapture log("download=error");
        DownloadState state;
        std::string computed;
        {
            DownloaderBackgrounder downloader("Product");
            state = Download(downloader, job);
            computed = downloader.sha256;
        }
        const std::string output = log.Finish();

        EXPECT_EQ(state, c.state);
        EXPECT_EQ(computed, c.key.empty() ? "" : sha256);
        EXPECT_EQ(fs::exists(file), c.state == Completed);  // a refused release is not kept
        if (c.logged.empty())
        {
            EXPECT_THAT(output, testing::Not(HasSubstr("|  error |")));
        }
        else
        {
            EXPECT_THAT(output, HasSubstr(c.logged + file.string()));
        }
    }
}

TEST_F(DownloaderTest, NoRoomOrAFailedWriteEndsTheDownloadAtOnce)
{
    DownloaderBackgrounder downloader("p");
    const fs::path file = mDownloads / "p.dmg";
    {
        SCOPED_TRACE("no room for the release: the server is not even asked");
        DownloaderBackgrounder::Data data = Job(mUrl, mMd5);
        data.expectedSize = std::int64_t(1) << 60;
        LogCapture log("download=info");
        EXPECT_EQ(Download(downloader, data), Failed);
        const std::string output = log.Finish();
        EXPECT_THAT(output, HasSubstr(": not enough space: 1152921504606846976 bytes are needed and " +
                                      mDownloads.Path().string() + " has "));
        EXPECT_TRUE(mService->Requests().empty());
        EXPECT_FALSE(fs::exists(file));
    }
    {
        SCOPED_TRACE("a write fails: a limit on file sizes stands for a full disk");
        rlimit old{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = old;
        limited.rlim_cur = 100000;
        LogCapture log("download=info");
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
        const DownloadState state = Download(downloader, Job(mUrl, mMd5));
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldHandler);
        const std::string output = log.Finish();
        EXPECT_EQ(state, Failed) << "not resumable: asking again does not make room";
        EXPECT_THAT(output, HasSubstr("cannot write " + file.string() + ": File too large"));
        EXPECT_THAT(output, testing::Not(HasSubstr(" is expected")));
        EXPECT_EQ(Check::ComputeSize(file), 100000);
    }
}
