/*
 * Tests UpdateManager end to end against a LoopbackService and a temporary home whose Downloads
 * folder receives the files. The fixture builds a manager aimed at the service with a Recorder
 * attached for all three event kinds. Release publishes an installer file with its description,
 * and Track registers one sku and refreshes it. Pump stands in for the window timer, calling
 * ProcessState and then ProcessCompletedInstallers until a condition holds. The cases check
 * statuses, the event sequence, files on disk, the requests the service saw and the captured log
 * lines.
 */
#include "basictools/CDigest.h"
#include "basictools/signature.h"
#include "download/ZchunkDelta.h"
#include "install/Check.h"
#include "install/InstallThread.h"
#include "testsupport/LogCapture.h"
#include "testsupport/LoopbackService.h"
#include "testsupport/ReleaseKey.h"
#include "updatemanager/UpdateManager.h"

#include <boost/filesystem/operations.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace fs = boost::filesystem;
using namespace Toravex::UpdateManager;
using namespace Toravex::Testing;
using testing::HasSubstr;

namespace {

// Records every event of the three sources, in order.
struct Recorder : Toravex::IEventListener<ProductChangedEvent>,
                  Toravex::IEventListener<ProductListChangedEvent>,
                  Toravex::IEventListener<DownloadProgressEvent>
{
    // Each event becomes a short string such as "changed:ABC", so a whole sequence can be compared
    // with one vector.
    void notify(const ProductChangedEvent& event) override { events.push_back("changed:" + event.sku); }
    void notify(const ProductListChangedEvent&) override { events.push_back("list"); }
    void notify(const DownloadProgressEvent& event) override
    {
        // Only completed events carry the progress, truncated to int, so a finished transfer reads
        // "done:ABC:100". Intermediate ones omit it, so their number and values never affect a
        // comparison.
        events.push_back(event.complete ? "done:" + event.sku + ":" + std::to_string(static_cast<int>(event.progress))
                                        : "progress:" + event.sku);
    }
    std::vector<std::string> events;
};

// 200 000 bytes shared by every published file. This is why the confirm files say "200000", and
// why every release carries the same checksum.
const std::string kContent = PatternContent(200 * 1000);

class UpdateManagerTest : public testing::Test
{
protected:
    // mManager is declared last, so mService is already running and Host() is valid when this body
    // runs.
    UpdateManagerTest() { mManager = MakeManager(mService.Host()); }

    ~UpdateManagerTest() override
    {
        mManager->RemoveListener(static_cast<Toravex::IEventListener<ProductChangedEvent>*>(&mRecorder));
        // Resetting here destroys the manager, and stops whatever it runs, while the service, the
        // home folder and the recorder still exist.
        mManager.reset();
    }

    std::unique_ptr<UpdateManager> MakeManager(const std::string& host)
    {
        auto manager = std::make_unique<UpdateManager>("", host);
        // The cast chooses which of Recorder's three listener bases is registered. Each base is
        // therefore added by its own call.
        manager->AddListener(static_cast<Toravex::IEventListener<ProductChangedEvent>*>(&mRecorder));
        manager->AddListener(static_cast<Toravex::IEventListener<ProductListChangedEvent>*>(&mRecorder));
        manager->AddListener(static_cast<Toravex::IEventListener<DownloadProgressEvent>*>(&mRecorder));
        return manager;
    }

    // Publishes a release of `sku` whose installer is `file` on the service.
    void Release(const std::string& sku, const std::string& file, const std::string& extra = "")
    {
        mService.AddFile(file, kContent);
        // The MD5 is taken from the file exactly as the service will serve it. A verified download
        // must therefore match it byte for byte.
        const std::string md5 = Check::ComputeChecksum(mService.FilesFolder() / file);
        // "{base}" in the permalink becomes the service's own address, as the Url() comparisons in
        // the tests show. `extra` is pasted just before the closing brace, so it must begin with a
        // comma.
        mService.AddRelease(sku, R"({"product_sku": ")" + sku + R"(", "name": "Product )" + sku +
                                     R"(", "version": "1.2", "permalink": "{base}/files/)" + file +
                                     R"(", "resources_site_link": "http://site", "size": )" +
                                     std::to_string(kContent.size()) + R"(, "checksum": ")" + md5 + "\"" + extra + "}");
    }

    // A complete installer with its confirm file, as an earlier run leaves it.
    void LayVerifiedInstaller(const std::string& file)
    {
        // Same bytes as the published file, so the checksum from Release matches.
        WriteFile(mHome.Downloads() / file, kContent);
        // The confirm file records only the size. That is enough for Track to report
        // InstallerAvailable, as the forced-download case relies on.
        WriteFile(mHome.Downloads() / (file + ".confirm"), "{\"size\": \"200000\"}");
    }

    void Track(const std::string& sku)
    {
        // Only listed products are fetched: an unlisted sku gets no record and no request.
        mManager->SetAdditionalProducts({sku});
        mManager->Update(sku);
    }

    // GetProduct throws std::out_of_range for a sku without a record, so call this only after
    // Track.
    UpdateStatus Status(const std::string& sku) const { return mManager->GetProduct(sku).installer.GetStatus(); }

    // Drives the manager as the window's timer does until `done` holds.
    bool Pump(const std::function<bool()>& done)
    {
        // The 20 second limit makes a stuck state fail the assertion instead of hanging the run.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done())
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            mManager->ProcessState();
            // State changes are processed before finished install jobs are collected, in the same
            // order on each tick.
            mManager->ProcessCompletedInstallers();
            // The pause gives the download and install threads time to advance between ticks.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    bool PumpTo(const std::string& sku, UpdateStatus status)
    {
        return Pump([&] { return Status(sku) == status; });
    }

    // As the first member it is constructed before, and destroyed after, the service and the
    // manager.
    ScopedReleaseKey mUnsignedReleases{""};  // whatever the build's key; cases set their own
    TempHome mHome;
    LoopbackService mService;
    Recorder mRecorder;
    std::unique_ptr<UpdateManager> mManager;
};

}  // namespace

TEST_F(UpdateManagerTest, WindowStartUpCreatesOneRecord)
{
    Release("ABC", "Abc_1_2.dmg");
    Track("ABC");

    // One record for the one tracked sku, with nothing installed locally and an update pending.
    ASSERT_EQ(mManager->Count(), 1u);
    const ProductModel& product = mManager->GetProduct("ABC");
    EXPECT_EQ(product.description.localVersion, "not_installed");
    EXPECT_EQ(product.installer.GetStatus(), UpdateNeeded);
    EXPECT_EQ(product.installer.GetFile(), mHome.Downloads() / "Abc_1_2.dmg");
    EXPECT_EQ(product.installer.GetDownloadURL(), mService.Url("/files/Abc_1_2.dmg"));
    // The product's own change is reported before the list change that ends Update.
    EXPECT_EQ(mRecorder.events, (std::vector<std::string>{"changed:ABC", "list"}));
    ASSERT_EQ(mService->Requests().size(), 1u);
    // A single request per tracked product, built from the sku and the platform.
    EXPECT_EQ(mService->Requests()[0].uri, "/api/resources/soft/ABC/linux/latest");
    EXPECT_THROW(mManager->GetProduct("OTHER"), std::out_of_range);
}

TEST_F(UpdateManagerTest, ServiceUnreachableOfflineOrUnknownSku)
{
    {
        LogCapture log("update_manager=warning");
        // Nothing listens on port 1 of the loopback address, so every connection is refused.
        auto unreachable = MakeManager("127.0.0.1:1");
        unreachable->SetAdditionalProducts({"ABC", "DEF"});
        unreachable->Update();
        EXPECT_EQ(unreachable->GetProduct("ABC").installer.GetStatus(), Unknown);
        EXPECT_EQ(unreachable->GetProduct("DEF").installer.GetStatus(), Unknown);
        unreachable.reset();
        const std::string output = log.Finish();
        const std::string line = "|  error |  Could not connect to resources server.\n";
        ASSERT_THAT(output, HasSubstr(line));
        // find equals rfind only when the line occurs exactly once. After ABC's failure, DEF is
        // never requested.
        EXPECT_EQ(output.find(line), output.rfind(line)) << "asked again after the first connection failure";
    }

    Release("ABC", "Abc.dmg");
    // Offline, Track makes no request, and the record stays a stub with status Unknown.
    mManager->SetOnlineMode(false);
    Track("ABC");
    EXPECT_EQ(Status("ABC"), Unknown);
    EXPECT_TRUE(mService->Requests().empty());

    mManager->SetOnlineMode(true);
    mRecorder.events.clear();
    // The sku is not tracked, so Update adds no record and fetches nothing, yet still reports the
    // list.
    mManager->Update("XYZ");  // neither scanned nor additional
    EXPECT_EQ(mManager->Count(), 1u);
    EXPECT_EQ(mRecorder.events, std::vector<std::string>{"list"});
    EXPECT_TRUE(mService->Requests().empty());
}

TEST_F(UpdateManagerTest, NewPermalinkReplacesTheFileUnlessADownloadHoldsIt)
{
    Release("ABC", "A.dmg");
    Release("DEF", "C.dmg");
    // A 1000-byte file at A's path before the first Update is taken as a paused download that
    // resumes at byte 1000.
    WriteFile(mHome.Downloads() / "A.dmg", std::string(1000, 'x'));  // a paused download of A
    mManager->SetAdditionalProducts({"ABC", "DEF"});
    mManager->Update();
    ASSERT_EQ(Status("ABC"), DownloadPaused);
    ASSERT_EQ(Status("DEF"), UpdateNeeded);

    // Both products now point to new files. Only DEF, which has no partial file, switches its
    // installer to the new name.
    Release("ABC", "B.dmg");
    Release("DEF", "D.dmg");
    mRecorder.events.clear();
    mManager->Update("ABC");
    mManager->Update("DEF");

    const Installer& paused = mManager->GetProduct("ABC").installer;
    EXPECT_EQ(paused.GetDownloadURL(), mService.Url("/files/A.dmg"));
    EXPECT_EQ(paused.GetFile(), mHome.Downloads() / "A.dmg");
    EXPECT_EQ(paused.GetStatus(), DownloadPaused);
    EXPECT_EQ(paused.GetStartingPosition(), 1000);
    // The description still follows the new permalink even though the installer keeps A.dmg.
    EXPECT_EQ(mManager->GetProduct("ABC").description.permalink, mService.Url("/files/B.dmg"));

    const Installer& needed = mManager->GetProduct("DEF").installer;
    EXPECT_EQ(needed.GetDownloadURL(), mService.Url("/files/D.dmg"));
    EXPECT_EQ(needed.GetFile(), mHome.Downloads() / "D.dmg");
    // Neither refresh changes a product's status, so only two list events arrive.
    EXPECT_EQ(mRecorder.events, (std::vector<std::string>{"list", "list"}));
}

TEST_F(UpdateManagerTest, DownloadCompletesIsConfirmedAndReported)
{
    Release("ABC", "Abc.dmg");
    Track("ABC");
    mRecorder.events.clear();
    // The status changes as soon as LaunchDownload returns true, before any tick.
    ASSERT_TRUE(mManager->LaunchDownload("ABC", false));
    EXPECT_EQ(Status("ABC"), DownloadInProgress);
    ASSERT_TRUE(PumpTo("ABC", InstallerAvailable));

    EXPECT_EQ(ReadFile(mHome.Downloads() / "Abc.dmg"), kContent);
    // After verification the confirm file is rewritten as indented JSON with the size and the MD5
    // of the downloaded bytes.
    EXPECT_EQ(ReadFile(mHome.Downloads() / "Abc.dmg.confirm"),
              "{\n    \"size\": \"200000\",\n    \"checksum\": \"" + Check::ComputeChecksum(mHome.Downloads() / "Abc.dmg") +
                  "\"\n}\n");
    ASSERT_GE(mRecorder.events.size(), 2u);
    const std::vector<std::string> last(mRecorder.events.end() - 2, mRecorder.events.end());
    // Completion is reported at 100 before the product change. Every earlier event must be
    // intermediate progress.
    EXPECT_EQ(last, (std::vector<std::string>{"done:ABC:100", "changed:ABC"}));
    for (std::size_t i = 0; i + 2 < mRecorder.events.size(); ++i)
        EXPECT_EQ(mRecorder.events[i], "progress:ABC");

    // A verified installer is not downloaded again unless forced.
    LogCapture log("update_manager=warning");
    // Without force, an InstallerAvailable product refuses a new download. The warning uses the
    // ToString text of the status.
    EXPECT_FALSE(mManager->LaunchDownload("ABC", false));
    EXPECT_THAT(log.Finish(), HasSubstr(" Attempt to launch download for Product ABC (ABC) but status is installer available\n"));
}

TEST_F(UpdateManagerTest, SignedReleasesComeOnlyFromTheMaker)
{
    const Toravex::signature::KeyPair maker = Toravex::signature::GenerateKeyPair();
    const Toravex::signature::KeyPair stranger = Toravex::signature::GenerateKeyPair();
    // Only the maker's public key is installed, so signatures from any other key do not verify.
    ScopedReleaseKey key(maker.publicBase64);
    struct Case
    {
        const char* what;
        std::string signKey;  // the service's; empty: it publishes unsigned releases
        UpdateStatus status;
    };
    const std::vector<Case> cases = {
        {"signed by the maker", maker.privatePem, InstallerAvailable},
        {"signed by someone else", stranger.privatePem, DownloadError},
        {"not signed", "", DownloadError},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        TempHome home;
        // A package, not an image: the service signs it as its own package.
        LoopbackService service(nullptr, 0, c.signKey);
        service.AddFile("Abc.pkg", kContent);
        // This description has no size or checksum, so the signature decides the outcome.
        service.AddRelease("ABC", R"({"product_sku": "ABC", "name": "Product ABC", "version": "1.2", )"
                                  R"("permalink": "{base}/files/Abc.pkg", "resources_site_link": "http://site"})");
        auto manager = std::make_unique<UpdateManager>("", service.Host());
        manager->SetAdditionalProducts({"ABC"});
        manager->Update("ABC");
        ASSERT_TRUE(manager->LaunchDownload("ABC", false));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The loop stops at the first status other than DownloadInProgress. Only ProcessState is
        // called, since no install takes place.
        while (manager->GetProduct("ABC").installer.GetStatus() == DownloadInProgress &&
               std::chrono::steady_clock::now() < deadline)
        {
            manager->ProcessState();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(manager->GetProduct("ABC").installer.GetStatus(), c.status);

        const fs::path confirm = home.Downloads() / "Abc.pkg.confirm";
        // A confirm file is written only when the package is accepted.
        EXPECT_EQ(fs::exists(confirm), c.status == InstallerAvailable);
        if (c.status == InstallerAvailable)
        {
            Toravex::CDigest digest(true);
            digest.Update(kContent.data(), kContent.size());
            digest.Finish();
            // For this package the confirm file also carries a SHA-256 of the content, beside the
            // MD5.
            EXPECT_EQ(ReadFile(confirm), "{\n    \"size\": \"200000\",\n    \"checksum\": \"" + digest.Md5Hex() +
                                             "\",\n    \"sha256\": \"" + digest.Sha256Hex() + "\"\n}\n");
        }
    }
}

TEST_F(UpdateManagerTest, ANewerReleaseForAnotherSystemIsRefusedWhateverWasDownloaded)
{
    // Appended to a description, this field makes the release unsupported on this system, as the
    // expected OsNotSupported statuses show.
    const std::string kOtherSystem = R"(, "platform_max_version": "1.0")";
    struct Case
    {
        std::string sku;
        std::string extra;  // of the description
        std::function<void(const std::string& file)> lay;
        UpdateStatus status;
    };
    // Whether nothing, a partial file or a verified installer was laid, the unsupported release
    // wins. Only the supported case turns its 5-byte file into a paused download.
    const std::vector<Case> cases = {
        {"NOTHING", kOtherSystem, [](const std::string&) {}, OsNotSupported},
        {"PARTIAL", kOtherSystem, [&](const std::string& file) { WriteFile(mHome.Downloads() / file, "12345"); },
         OsNotSupported},
        {"VERIFIED", kOtherSystem, [&](const std::string& file) { LayVerifiedInstaller(file); }, OsNotSupported},
        {"SUPPORTED", "", [&](const std::string& file) { WriteFile(mHome.Downloads() / file, "12345"); },
         DownloadPaused},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.sku);
        // Each case has its own sku and file name, so the cases share one fixture without touching
        // each other's records.
        Release(c.sku, c.sku + ".dmg", c.extra);
        c.lay(c.sku + ".dmg");
        Track(c.sku);
        EXPECT_EQ(Status(c.sku), c.status);
    }
}

TEST_F(UpdateManagerTest, PausedDownloadResumesToAVerifiedFile)
{
    Release("ABC", "Abc.dmg");
    Track("ABC");
    Toravex::DevService::Fault drop;
    drop.dropAfter = 50000;
    // With this fault the transfer stops early, and the tick that notices it leaves DownloadPaused
    // with a partial file.
    mService->SetFault("Abc.dmg", drop);
    ASSERT_TRUE(mManager->LaunchDownload("ABC", false));
    ASSERT_TRUE(PumpTo("ABC", DownloadPaused));
    EXPECT_EQ(mRecorder.events.back(), "changed:ABC");

    mService->ClearFaults();
    // The partial size is read before resuming. The Range header below must start at exactly this
    // offset.
    const std::int64_t partial = Check::ComputeSize(mHome.Downloads() / "Abc.dmg");
    ASSERT_TRUE(mManager->LaunchDownload("ABC", false));
    ASSERT_TRUE(PumpTo("ABC", InstallerAvailable));
    EXPECT_EQ(mService->Requests().back().Header("Range"), "bytes=" + std::to_string(partial) + "-");
    EXPECT_EQ(ReadFile(mHome.Downloads() / "Abc.dmg"), kContent);
}

TEST_F(UpdateManagerTest, ForcedDownloadStartsOverFromTheFirstByte)
{
    Release("ABC", "Abc.dmg");
    // A verified installer is already present, so only a forced launch will download again.
    LayVerifiedInstaller("Abc.dmg");
    Track("ABC");
    ASSERT_EQ(Status("ABC"), InstallerAvailable);
    Toravex::DevService::Fault slow;
    slow.stallMs = 300;  // keeps the new file from appearing before the check below
    mService->SetFault("Abc.dmg", slow);

    // Forcing removes the confirm file and restarts the file. The server sees no Range header.
    ASSERT_TRUE(mManager->LaunchDownload("ABC", true));
    EXPECT_EQ(Status("ABC"), DownloadInProgress);
    EXPECT_FALSE(fs::exists(mHome.Downloads() / "Abc.dmg.confirm"));
    // The stalled response keeps the new file below the full 200000 bytes at this point.
    EXPECT_LT(Check::ComputeSize(mHome.Downloads() / "Abc.dmg"), 200000);

    ASSERT_TRUE(PumpTo("ABC", InstallerAvailable));
    EXPECT_EQ(mService->Requests().back().Header("Range"), "");
    EXPECT_EQ(ReadFile(mHome.Downloads() / "Abc.dmg"), kContent);
}

TEST_F(UpdateManagerTest, InstallationIsScheduledAndCollected)
{
    Release("ABC", "Abc.dmg");
    LayVerifiedInstaller("Abc.dmg");
    Track("ABC");
    // An unknown sku cannot be installed.
    EXPECT_FALSE(mManager->LaunchInstall("OTHER", true));

    // The laid installer is no disk image: unpacking it fails, and so does the job, without
    // handing the image to the package installer.
    std::vector<std::string> commands;
    // The stub records each privileged command and reports failure without running anything.
    Installer::SetPrivilegedRunner([&](const std::string& command) {
        commands.push_back(command);
        return false;
    });
    // Its destructor restores the default runner even when an ASSERT leaves the test early.
    struct ResetRunner { ~ResetRunner() { Installer::SetPrivilegedRunner(nullptr); } } resetRunner;
    LogCapture log("update_manager=info");
    ASSERT_TRUE(mManager->LaunchInstall("ABC", true));
    // LaunchInstall only marks the start. The next ProcessState hands the job over and reports
    // InstallInProgress.
    EXPECT_EQ(Status("ABC"), InstallerStart);
    mRecorder.events.clear();
    mManager->ProcessState();
    EXPECT_EQ(Status("ABC"), InstallInProgress);
    EXPECT_EQ(mRecorder.events, std::vector<std::string>{"changed:ABC"});

    // The job comes back; collecting it reports the product and refreshes it.
    ASSERT_TRUE(Pump([&] { return mRecorder.events.size() >= 3; }));
    EXPECT_EQ(mRecorder.events, (std::vector<std::string>{"changed:ABC", "changed:ABC", "list"}));
    // After the failed install the verified file is still offered for installation.
    EXPECT_EQ(Status("ABC"), InstallerAvailable);

    // A finished job that belongs to no record is reported and dropped.
    // The second job has run only once the first is in the output queue.
    Installer foreign("u", mHome.Downloads() / "foreign.dmg", Unknown);
    Installer after("u", mHome.Downloads() / "after.dmg", Unknown);
    // The install thread is a process-wide singleton, so these jobs share its queue with the
    // manager's.
    InstallThread* installThread = CSingleton<InstallThread>::getInstance();
    installThread->ScheduleInstall(&foreign);
    installThread->ScheduleInstall(&after);
    // The second job finishing shows that the first one is already waiting in the output queue.
    ASSERT_TRUE(Pump([&] { return after.GetStatus() == UpdateNeeded; }));
    // Pumping continues until ProcessCompletedInstallers has taken every finished job, including
    // the foreign one.
    ASSERT_TRUE(Pump([&] { return !installThread->HasOutputCommand(); }));
    const std::string output = log.Finish();

    EXPECT_THAT(output, HasSubstr("Installation of Product ABC" + (mHome.Downloads() / "Abc.dmg").string() +
                                  " complete with status error\n"));
    // Unpacking failed first, so the runner was never called.
    EXPECT_EQ(commands, std::vector<std::string>{});
    EXPECT_THAT(output, HasSubstr(" Could not find product information for " +
                                  (mHome.Downloads() / "foreign.dmg").string() + " to process completed installer\n"));
    // Jobs without a record add no events beyond the three from ABC.
    EXPECT_EQ(mRecorder.events.size(), 3u);  // nothing for the foreign jobs
}

TEST_F(UpdateManagerTest, AnInstalledReleaseBecomesTheSeedOfTheNextDelta)
{
    // The zchunk form named from the root of the service, as a published static feed names it.
    mService.AddFile("Abc.img", kContent);
    // Compress writes the zchunk file and returns the header digest, which the description
    // publishes alongside it.
    const std::string digest =
        Zchunk::Compress(mService.FilesFolder() / "Abc.img", mService.FilesFolder() / "Abc.img.zck");
    Release("ABC", "Abc.img", R"(, "zchunk": "/files/Abc.img.zck", "zchunk_header_sha256": ")" + digest + "\"");
    // The seed from an earlier release is kept under the home's cache folder. It must change only
    // after a successful install.
    const fs::path seed = mHome.Path() / ".cache" / "toravex-updater" / "seeds" / "ABC.zck";
    WriteFile(seed, "the seed of an older release");
    Track("ABC");
    // The root-relative zchunk path is resolved against the service's address.
    EXPECT_EQ(mManager->GetProduct("ABC").description.zchunk, mService.Url("/files/Abc.img.zck"));

    ASSERT_TRUE(mManager->LaunchDownload("ABC", true));
    ASSERT_TRUE(PumpTo("ABC", InstallerAvailable));
    // Made from the whole download after its verdict.
    const fs::path candidate = mHome.Downloads() / "Abc.img.zck";
    const std::string published = ReadFile(mService.FilesFolder() / "Abc.img.zck");
    // The candidate is built asynchronously after the verdict, so its appearance is waited for.
    ASSERT_TRUE(Pump([&] { return fs::exists(candidate); }));
    EXPECT_EQ(ReadFile(candidate), published);
    EXPECT_EQ(ReadFile(seed), "the seed of an older release");  // not before the installation

    // The first pass fails the install and the second succeeds, both on the same verified
    // download.
    for (const bool installed : {false, true})
    {
        SCOPED_TRACE(installed);
        Installer::SetPrivilegedRunner([&](const std::string&) { return installed; });
        struct ResetRunner { ~ResetRunner() { Installer::SetPrivilegedRunner(nullptr); } } resetRunner;
        ASSERT_TRUE(mManager->LaunchInstall("ABC", true));
        mRecorder.events.clear();
        ASSERT_TRUE(Pump([&] { return mRecorder.events.size() >= 3; }));
        if (installed)  // by the downloader's thread, behind whatever it still does
        {
            // Promoting the candidate happens on the downloader's thread, so its removal is waited
            // for.
            ASSERT_TRUE(Pump([&] { return !fs::exists(candidate); }));
        }
        // Only a successful install replaces the seed with the new release's zchunk file. A
        // failure keeps both files.
        EXPECT_EQ(ReadFile(seed), installed ? published : "the seed of an older release");
        EXPECT_EQ(fs::exists(candidate), !installed);
        if (!installed)
        {
            // After the failure the product must be installable again before the next pass calls
            // LaunchInstall.
            ASSERT_TRUE(PumpTo("ABC", InstallerAvailable));
        }
    }
}

TEST_F(UpdateManagerTest, UnusableFileNamesLeaveAStub)
{
    // Each permalink ends in a name unusable for a download file. It is empty, "." or "..", has an
    // escaped NUL character, or ends in ".lock".
    for (const char* permalink : {"{base}/files/", "{base}/files/..", "{base}/files/.", "{base}/files/a\\u0000b.dmg",
                                  "{base}/files/ABC.lock"})
    {
        SCOPED_TRACE(permalink);
        mService.AddRelease("ABC", R"({"product_sku": "ABC", "name": "n", "version": "1.2", "permalink": ")" +
                                       std::string(permalink) + R"(", "resources_site_link": "x"})");
        // A fresh manager per permalink, so an earlier record cannot affect the outcome.
        auto manager = MakeManager(mService.Host());
        LogCapture log("update_manager=warning");
        manager->SetAdditionalProducts({"ABC"});
        manager->Update("ABC");
        EXPECT_THAT(log.Finish(), HasSubstr(" Could not get product information for ABC: invalid description data\n"));
        // The rejected description still leaves a record, with status Unknown and an empty
        // permalink.
        EXPECT_EQ(manager->GetProduct("ABC").installer.GetStatus(), Unknown);
        EXPECT_EQ(manager->GetProduct("ABC").description.permalink, "");
    }
}

TEST_F(UpdateManagerTest, UnwritableConfirmFileIsADownloadError)
{
    Release("ABC", "Abc.dmg");
    Track("ABC");
    Toravex::DevService::Fault slow;
    // Throttling keeps the download running long enough for the folder below to be created first.
    slow.bytesPerSecond = 400000;
    mService->SetFault("Abc.dmg", slow);
    ASSERT_TRUE(mManager->LaunchDownload("ABC", false));
    // A folder that cannot be replaced where the confirm file must go.
    fs::create_directories(mHome.Downloads() / "Abc.dmg.confirm" / "occupied");

    LogCapture log("update_manager=error");
    ASSERT_TRUE(PumpTo("ABC", DownloadError));
    EXPECT_THAT(log.Finish(), HasSubstr("|  error | Could not process ABC: "));
    // The failure is still reported as a product change.
    EXPECT_EQ(mRecorder.events.back(), "changed:ABC");
}

TEST_F(UpdateManagerTest, DownloadFileNamesAndControlsWithoutARecord)
{
    const fs::path downloads = mHome.Downloads();
    // The file name is everything after the last slash, query included. A trailing slash yields
    // the Downloads folder itself.
    const std::vector<std::pair<std::string, fs::path>> cases = {
        {"http://h/dl/P_1_2.dmg", downloads / "P_1_2.dmg"},
        {"P.dmg", downloads / "P.dmg"},
        {"http://h/dl/", downloads},
        {"http://h/x.dmg?token=1", downloads / "x.dmg?token=1"},
    };
    for (const auto& [url, file] : cases)
        EXPECT_EQ(mManager->GetOutputFileFromUrl(url), file) << url;

    // Every control on a sku without a record returns false.
    EXPECT_FALSE(mManager->LaunchDownload("NONE", true));
    EXPECT_FALSE(mManager->StopDownload("NONE", true));
    EXPECT_FALSE(mManager->CancelDownload("NONE"));
    EXPECT_FALSE(mManager->IsDownloading("NONE"));

    Release("ABC", "Abc.dmg");
    Track("ABC");
    // On a record whose downloader is idle, stop and cancel succeed and leave the status at
    // UpdateNeeded.
    EXPECT_TRUE(mManager->StopDownload("ABC", false));  // an idle downloader: nothing changes
    EXPECT_TRUE(mManager->CancelDownload("ABC"));      // no file yet is no error
    EXPECT_EQ(Status("ABC"), UpdateNeeded);
}

TEST_F(UpdateManagerTest, DownloadsFolderIsCreatedPrivateWhenADownloadStarts)
{
    Release("ABC", "Abc.dmg");
    Track("ABC");
    const fs::path cache = mHome.Path() / ".cache";
    EXPECT_FALSE(fs::exists(cache)) << "nothing is created before a download";
    ASSERT_TRUE(mManager->LaunchDownload("ABC", false));
    // Each level up to the Downloads folder is created with owner-only permissions.
    for (const fs::path& folder : {cache, cache / "toravex-updater", mHome.Downloads()})
        EXPECT_EQ(fs::status(folder).permissions(), fs::perms(0700)) << folder;
    ASSERT_TRUE(PumpTo("ABC", InstallerAvailable));
    EXPECT_EQ(ReadFile(mHome.Downloads() / "Abc.dmg"), kContent);

    // A file where the cache folder belongs: the download cannot start, and the log says why.
    fs::remove_all(cache);
    // A regular file where the cache folder belongs makes folder creation fail.
    WriteFile(cache, "not a folder");
    LogCapture log("update_manager=error");
    EXPECT_FALSE(mManager->LaunchDownload("ABC", false));
    // A failed start still moves the product to DownloadError, and the log names the path that
    // could not be created.
    EXPECT_EQ(Status("ABC"), DownloadError);
    EXPECT_THAT(log.Finish(), HasSubstr("|  error | Could not create the downloads folder " +
                                        mHome.Downloads().string() + " for ABC: " + cache.string() + "/toravex-updater: "));
}

TEST_F(UpdateManagerTest, StubRecordHasNoFileToTouch)
{
    mManager->SetOnlineMode(false);
    Track("ABC");
    ASSERT_EQ(Status("ABC"), Unknown);
    // An empty folder could be removed without error, so its survival shows that CancelDownload
    // left it alone.
    fs::create_directories(mHome.Downloads());  // empty: removing it would succeed

    EXPECT_TRUE(mManager->CancelDownload("ABC"));
    // A stub record has no file to download, so even a forced launch is refused.
    EXPECT_FALSE(mManager->LaunchDownload("ABC", true));
    EXPECT_EQ(Status("ABC"), Unknown);
    EXPECT_TRUE(fs::is_directory(mHome.Downloads()));
    EXPECT_TRUE(fs::is_empty(mHome.Downloads()));
}

TEST_F(UpdateManagerTest, DebugDumpMasksThePermalinkPassword)
{
    mService.AddFile("Abc.dmg", kContent);
    mService.AddRelease("ABC", R"({"product_sku": "ABC", "name": "n", "version": "1.2", "permalink": "http://user:s3cret@)" +
                                   mService.Host() + R"(/files/Abc.dmg", "resources_site_link": "x"})");
    LogCapture log("update_manager=debug");
    Track("ABC");
    const std::string output = log.Finish();
    // The debug dump prints the permalink with its password replaced by ***. The password never
    // appears anywhere in the output.
    EXPECT_THAT(output, HasSubstr("\n  URL:            http://user:***@" + mService.Host() + "/files/Abc.dmg\n"));
    EXPECT_THAT(output, testing::Not(HasSubstr("s3cret")));
}
