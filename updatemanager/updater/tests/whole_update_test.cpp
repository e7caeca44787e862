// The whole update through the real programs: the updater under Xvfb, the development service on
// the resources host, the privileged helper started by a private system bus with a stand-in
// polkit authority, and the package installer, which installs into a folder standing for the
// machine's root. CTest runs this suite under its own Xvfb, one case at a time (the port).
#include "RunningUpdater.h"

#include "basictools/CDigest.h"
#include "basictools/ReleaseStatement.h"
#include "basictools/signature.h"
#include "platform/Process.h"
#include "testsupport/DiskImages.h"
#include "testsupport/LoopbackService.h"
#include "testsupport/PrivateSystemBus.h"
#include "testsupport/SigningKey.h"
#include "testsupport/StaticWebServer.h"
#include "testsupport/TempDir.h"

#include <Poco/MD5Engine.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = boost::filesystem;
using namespace Toravex::Testing;
using Toravex::DevService::Fault;
using testing::HasSubstr;

namespace {

const std::string kProduct = "opt/demo-product/bin/product";

std::string Md5(const std::string& bytes)
{
    Poco::MD5Engine engine;
    engine.update(bytes.data(), bytes.size());
    return Poco::DigestEngine::digestToHex(engine.digest());
}

std::string Sha256(const std::string& bytes)
{
    Toravex::CDigest digest(true);
    digest.Update(bytes.data(), bytes.size());
    digest.Finish();
    return digest.Sha256Hex();
}

// The privileged helper's own state under the root: staging copies and receipts.
const std::string kHelperState = "var/lib/toravex-updater";

// Every file under `root` with the MD5 of its bytes, and every folder, but the helper's own
// state: what a half-done install would change.
std::map<std::string, std::string> Tree(const fs::path& root)
{
    std::map<std::string, std::string> tree;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it)
    {
        const std::string name = fs::relative(it->path(), root).string();
        if (kHelperState.compare(0, name.size(), name) == 0 || name.compare(0, kHelperState.size(), kHelperState) == 0)
            continue;
        tree[name] = fs::is_directory(it->symlink_status()) ? "<folder>" : Md5(ReadFile(it->path()));
    }
    return tree;
}

void WriteProgram(const fs::path& path, const std::string& text)
{
    WriteFile(path, text);
    fs::permissions(path, fs::owner_all | fs::group_read | fs::group_exe | fs::others_read | fs::others_exe);
}

// The kinds of release image a maker may publish.
enum class Image
{
    Good,           // Product.pkg at the top, installing the product under /opt/demo-product
    NoPackage,      // only a text file
    BrokenPackage,  // Product.pkg cut in half
    Truncated,      // a good image cut short before it was published
};

// How the maker signs a release, and what happens to it afterwards.
struct Signing
{
    bool sign = true;
    std::string key = BuildSigningKey();
    std::function<void(Toravex::ReleaseStatement&)> alter;  // what the signed statement says instead
    bool changeFile = false;     // a mirror changes one byte of the image after signing
    bool changePackage = false;  // a mirror serves an image with another package after signing
};

enum class End
{
    Installed,      // the product replaced byte for byte and relaunched
    UpdateFailed,   // "Update failed." and the updater quits by itself
    InstallFailed,  // "Install failed." with the manual-install buttons; Quit ends it
    NotStarted,     // no usable release: exit status 1 before any window
};

class WholeUpdate : public testing::Test
{
protected:
    void SetUp() override
    {
        const auto port = LoopbackResourcesPort();
        if (!port)
            GTEST_SKIP() << "the resources host is not on loopback: " << UPDATER_RESOURCES_HOST;
        mService = std::make_unique<LoopbackService>(nullptr, *port);
        ASSERT_EQ(WindowTool({"prepare"}), 0);

        // Version 1.1 is installed; 1.2 is the same recorder with another tail, told apart by bytes.
        fs::create_directories((mRoot / kProduct).parent_path());
        fs::copy_file(ARGV_RECORDER, mRoot / kProduct);
        mNewProduct = ReadFile(ARGV_RECORDER) + "Demo Product 1.2\n";
        mBefore = Tree(mRoot.Path());

        // The desktop's opener, first on PATH: records what it was asked to open and returns, as
        // xdg-open does once an application has started; that application finds the path still
        // there a second later, or not.
        WriteProgram(mBin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >>\"" + Opened().string() +
                                            "\"\n(sleep 1; if [ -e \"$1\" ]; then echo present; else echo gone; fi >>\"" +
                                            Checked().string() + "\") &\n");
    }

    // Publishes release 1.2 of DEMO with an image of the given kind, signed by the maker: the
    // test stands for the maker and signs the statement itself.
    void Publish(Image kind, const std::string& checksum = "", const Signing& signing = {})
    {
        TempDir work;
        fs::create_directories(work / "image");
        if (kind == Image::NoPackage)
            WriteFile(work / "image" / "README.txt", "Demo Product 1.2\n");
        else
        {
            fs::create_directories(work / "payload" / "bin");
            WriteProgram(work / "payload" / "bin" / "product", mNewProduct);
            ASSERT_EQ(Toravex::Platform::RunProgram(MAKE_FLAT_PACKAGE,
                                                    {(work / "image" / "Product.pkg").string(), (work / "payload").string(),
                                                     "--install-location", "/opt/demo-product"}),
                      0);
            if (kind == Image::BrokenPackage)
            {
                const std::string package = ReadFile(work / "image" / "Product.pkg");
                WriteFile(work / "image" / "Product.pkg", package.substr(0, package.size() / 2));
            }
        }
        MakeIsoImage(work / "Demo_1_2.dmg", work / "image");
        mImage = ReadFile(work / "Demo_1_2.dmg");
        if (kind == Image::Truncated)
            mImage.resize(mImage.size() / 3);

        // An image without a package cannot be signed by the maker's tool; signed by hand here,
        // it shows what the installation does with it.
        const fs::path package = work / "image" / (kind == Image::NoPackage ? "README.txt" : "Product.pkg");
        Toravex::ReleaseStatement statement{"DEMO",         "1.2", "linux", "Demo_1_2.dmg", std::int64_t(mImage.size()),
                                            Sha256(mImage), Sha256(ReadFile(package)), ""};
        if (signing.alter)
            signing.alter(statement);
        std::string members;
        if (signing.sign)
            members = R"(, "sha256": ")" + Sha256(mImage) + R"(", "package_sha256": ")" + statement.packageSha256 +
                      R"(", "signature": ")" + Toravex::signature::Sign(signing.key, statement.Text()) + "\"";
        if (signing.changeFile)
            mImage.back() = char(mImage.back() ^ 1);
        if (signing.changePackage)
        {
            WriteProgram(work / "payload" / "bin" / "product", mNewProduct + "tampered\n");
            fs::remove(work / "image" / "Product.pkg");
            ASSERT_EQ(Toravex::Platform::RunProgram(MAKE_FLAT_PACKAGE,
                                                    {(work / "image" / "Product.pkg").string(), (work / "payload").string(),
                                                     "--install-location", "/opt/demo-product"}),
                      0);
            MakeIsoImage(work / "Demo_1_2.dmg", work / "image");
            mImage = ReadFile(work / "Demo_1_2.dmg");
        }
        mService->AddFile("Demo_1_2.dmg", mImage);
        mService->AddRelease("DEMO", R"({"product_sku": "DEMO", "name": "Demo", "version": "1.2",
            "permalink": "{base}/files/Demo_1_2.dmg", "resources_site_link": "x", "size": )" +
                                         std::to_string(mImage.size()) + R"(, "checksum": ")" +
                                         (checksum.empty() ? Md5(mImage) : checksum) + "\"" + members + "}");
    }

    // Starts the updater on a private system bus whose helper installs into the test's root.
    std::unique_ptr<RunningUpdater> Start(bool deny = false, const std::string& installer = PACKAGE_INSTALLER)
    {
        mBus.reset();  // one bus at a time: each names itself in this process's environment
        mBus = std::make_unique<PrivateSystemBus>(PrivateSystemBus::Options{HELPER_BINARY, installer, mRoot.Path(), deny});
        const Poco::Process::Env env = {{"HOME", mHome.Path().string()},
                                        {"TORAVEX_LOG", "window=info,update_manager=info,install=info,download=info"},
                                        {"TORAVEX_PACKAGE_INSTALLER", installer},
                                        {"ARGV_RECORD_FILE", Relaunched().string()},
                                        {"PATH", mBin.Path().string() + ":" + std::getenv("PATH")}};
        return std::make_unique<RunningUpdater>(
            std::vector<std::string>{"--product-sku", "DEMO", "--", (mRoot / kProduct).string(), "again", "two words"}, env);
    }

    // Waits for the update's end and checks what it left: the root holds either the old product
    // or the new one whole, and nothing else changed; only a completed install relaunches.
    void ExpectEnd(RunningUpdater& updater, End end)
    {
        if (end == End::InstallFailed)
        {
            ASSERT_TRUE(updater.WaitForOutput("Message: Install failed.\n", std::chrono::seconds(60))) << updater.Output();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            EXPECT_FALSE(updater.Exited()) << "the failure must stay on screen";
            ClickButton(kQuitButton);
        }
        const int status = updater.Wait(std::chrono::seconds(90));
        const std::string output = updater.Output();
        auto after = mBefore;
        if (end == End::Installed)
        {
            after[kProduct] = Md5(mNewProduct);
            EXPECT_EQ(ReadFile(mRoot / kHelperState / "receipts" / "DEMO"), mVersion + "\n");
            EXPECT_EQ(status, 0) << output;
            EXPECT_EQ(ReadFile(Relaunched()), (mRoot / kProduct).string() + "\n" + (mRoot / kProduct).string() +
                                                  "\nagain\ntwo words\n");
            EXPECT_EQ(DownloadedFiles(), std::vector<std::string>{}) << "the installer and its confirm file go\n" << output;
        }
        else
        {
            EXPECT_EQ(status, end == End::NotStarted ? 1 : 0) << output;
            EXPECT_FALSE(fs::exists(Relaunched()));
            if (end == End::UpdateFailed)
            {
                EXPECT_THAT(output, HasSubstr("Message: Update failed.\n"));
            }
            if (end == End::NotStarted)
            {
                EXPECT_THAT(output, testing::Not(HasSubstr("Message: ")));
            }
        }
        EXPECT_EQ(Tree(mRoot.Path()), after) << output;
    }

    // The buttons of the manual-install view, by their centres in the 300 x 100 window.
    static constexpr std::pair<int, int> kLaunchInstallerButton{75, 63};
    static constexpr std::pair<int, int> kQuitButton{225, 63};
    static void ClickButton(std::pair<int, int> centre)
    {
        ASSERT_EQ(WindowTool({"click", kWindowTitle, std::to_string(centre.first), std::to_string(centre.second)}), 0);
    }

    std::vector<std::string> DownloadedFiles() const
    {
        std::vector<std::string> names;
        for (fs::recursive_directory_iterator it(mHome.Path()), end; it != end; ++it)
            if (it->path().filename().string().rfind("Demo_", 0) == 0)
                names.push_back(it->path().filename().string());
        return names;
    }

    fs::path Relaunched() const { return mHome.Path() / "relaunched.txt"; }
    fs::path Opened() const { return mHome.Path() / "opened.txt"; }
    fs::path Checked() const { return mHome.Path() / "checked.txt"; }

    TempHome mHome;
    TempDir mRoot;  // the helper's root
    TempDir mBin;   // first on the updater's PATH
    std::unique_ptr<LoopbackService> mService;
    std::unique_ptr<PrivateSystemBus> mBus;
    std::string mNewProduct;
    std::string mVersion = "1.2";  // of mNewProduct
    std::string mImage;
    std::map<std::string, std::string> mBefore;
};

}  // namespace

TEST_F(WholeUpdate, InstallsThroughTheHelperAndRelaunchesTheProduct)
{
    Publish(Image::Good);
    auto updater = Start();
    ASSERT_TRUE(updater->WaitForOutput("Message: Install in progress...\n")) << updater->Output();
    ExpectEnd(*updater, End::Installed);
    EXPECT_THAT(mBus->PolkitCalls(), HasSubstr("com.Toravex.UpdaterHelper.install"));
}

// Only a genuine release of this product and version reaches root; each attack ends with the
// product as it was.
TEST_F(WholeUpdate, OnlyGenuineReleasesAreInstalled)
{
    const struct
    {
        const char* what;
        Signing signing;
        End end;
        const char* logged;
    } rows[] = {
        {"unsigned release", {false}, End::UpdateFailed, "No signature for "},
        {"signed by another key", {true, Toravex::signature::GenerateKeyPair().privatePem}, End::UpdateFailed,
         "Bad signature for "},
        {"statement for another product",
         {true, BuildSigningKey(), [](Toravex::ReleaseStatement& s) { s.sku = "OTHER"; }}, End::UpdateFailed,
         "Bad signature for "},
        {"statement for another version",
         {true, BuildSigningKey(), [](Toravex::ReleaseStatement& s) { s.version = "1.3"; }}, End::UpdateFailed,
         "Bad signature for "},
        {"file changed after signing", {true, BuildSigningKey(), {}, true}, End::UpdateFailed, "Bad sha256 for "},
        {"package in the image changed after signing", {true, BuildSigningKey(), {}, false, true}, End::UpdateFailed,
         "Bad sha256 for "},
        {"an older version than the installed (rollback)", {}, End::InstallFailed,
         "version 1.2 of DEMO is older than the installed 1.3"},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.what);
        fs::remove_all(mRoot / kHelperState);
        if (row.end == End::InstallFailed)
            WriteFile(mRoot / kHelperState / "receipts" / "DEMO", "1.3\n");
        Publish(Image::Good, "", row.signing);
        auto updater = Start();
        ExpectEnd(*updater, row.end);
        EXPECT_THAT(updater->Output(), HasSubstr(row.logged));
        fs::remove_all(mHome.Downloads());
    }
}

// An installation killed mid-way leaves the old product whole; the next run's helper rolls the
// unfinished installation back first, and that run installs the new product cleanly.
TEST_F(WholeUpdate, AnInstallationKilledMidwayIsDoneAgainByTheNextRun)
{
    Publish(Image::Good);
    const fs::path killedOnce = mBin / "killed-once-installer";
    WriteProgram(killedOnce, std::string("#!/bin/sh\n"
                                         "if [ \"$1\" != -recover ] && [ ! -e \"$0.killed\" ]; then\n"
                                         "    touch \"$0.killed\"\n"
                                         "    export TORAVEX_INSTALLER_KILL_AT=file:1\n"
                                         "fi\n"
                                         "exec '") +
                                 PACKAGE_INSTALLER + "' \"$@\"\n");
    {
        auto updater = Start(false, killedOnce.string());
        ASSERT_TRUE(updater->WaitForOutput("Message: Install failed.\n", std::chrono::seconds(60))) << updater->Output();
        EXPECT_TRUE(fs::exists(killedOnce.string() + ".killed"));
        EXPECT_EQ(ReadFile(mRoot / kProduct), ReadFile(ARGV_RECORDER)) << "the old product, whole";
        ClickButton(kQuitButton);
        EXPECT_EQ(updater->Wait(std::chrono::seconds(60)), 0);
    }
    auto updater = Start(false, killedOnce.string());
    ExpectEnd(*updater, End::Installed);
}

// Releases published as a static tree, served by nginx where the resources service was: the first
// update downloads the whole image and keeps its zchunk form as the product's seed, and the next
// one comes through the delta against that seed.
TEST_F(WholeUpdate, TheNextUpdateFromAStaticFeedComesThroughTheDelta)
{
    const fs::path key = mBin / "release-key.pem";
    WriteFile(key, BuildSigningKey());
    // Data that every version carries: what the delta need not fetch again.
    std::string shared(1 << 20, '\0');
    std::mt19937_64 random(7);
    for (std::size_t i = 0; i < shared.size(); i += 8)
    {
        const std::uint64_t word = random();
        shared.replace(i, 8, reinterpret_cast<const char*>(&word), 8);
    }
    TempDir feed;
    mService.reset();
    StaticWebServer server({feed.Path(), 0, 64, false, *LoopbackResourcesPort()});
    const fs::path seed = mHome.Path() / ".cache" / "toravex-updater" / "seeds" / "DEMO.zck";

    for (const std::string version : {"1.2", "1.3"})
    {
        SCOPED_TRACE(version);
        mVersion = version;
        mNewProduct = ReadFile(ARGV_RECORDER) + shared + "Demo Product " + version + "\n";
        mBefore = Tree(mRoot.Path());
        fs::remove(Relaunched());
        TempDir work;
        WriteProgram(work / "payload" / "bin" / "product", mNewProduct);
        fs::create_directories(work / "image");
        ASSERT_EQ(Toravex::Platform::RunProgram(MAKE_FLAT_PACKAGE, {(work / "image" / "Product.pkg").string(),
                                                                    (work / "payload").string(), "--install-location",
                                                                    "/opt/demo-product", "--payload-compression", "none"}),
                  0);
        const std::string image = "Demo_" + std::string(version == "1.2" ? "1_2" : "1_3") + ".dmg";
        MakeIsoImage(work / image, work / "image");
        ASSERT_EQ(Toravex::Platform::RunProgram(PUBLISH_RELEASE, {"--sku", "DEMO", "--name", "Demo", "--version", version,
                                                                  "--key", key.string(), "--out", feed.Path().string(),
                                                                  (work / image).string()}),
                  0);

        auto updater = Start();
        ExpectEnd(*updater, End::Installed);
        const std::string output = updater->Output();
        EXPECT_EQ(ReadFile(seed), ReadFile(feed / "files" / (image + ".zck"))) << output;
        if (version == "1.2")
        {
            EXPECT_THAT(output, HasSubstr("there is no seed yet"));
        }
        else
        {
            EXPECT_THAT(output, HasSubstr("Delta download of " + image + ": "));
            EXPECT_EQ(server.BytesSent("/" + image), 0);
            EXPECT_LT(server.BytesSent(".zck"), static_cast<std::int64_t>(fs::file_size(work / image)) / 4);
        }
    }
}

TEST_F(WholeUpdate, FailedSilentInstallOffersTheManualInstall)
{
    struct Case
    {
        const char* what;
        bool deny;
        Image image;
    };
    for (const Case& c : {Case{"polkit denies", true, Image::Good}, Case{"a broken package", false, Image::BrokenPackage}})
    {
        SCOPED_TRACE(c.what);
        Publish(c.image);
        auto updater = Start(c.deny);
        ASSERT_TRUE(updater->WaitForOutput("Message: Install failed.\n", std::chrono::seconds(60))) << updater->Output();
        // The window as the user sees it, for the documentation.
        EXPECT_EQ(WindowTool({"shot", kWindowTitle, SCREENSHOT_DIR "/window-install-failed.png"}), 0);
        ExpectEnd(*updater, End::InstallFailed);
        EXPECT_FALSE(fs::exists(Opened()));
    }
}

TEST_F(WholeUpdate, LaunchInstallerHandsThePackageToTheDesktopAndKeepsItUntilTheNextRun)
{
    Publish(Image::Good);
    auto updater = Start(true);
    ASSERT_TRUE(updater->WaitForOutput("Message: Install failed.\n", std::chrono::seconds(60))) << updater->Output();
    EXPECT_EQ(WindowTool({"above", kWindowTitle}), 0) << "always on top while the update runs";

    // Once the desktop has the package the window closes, and the old product is not started.
    ClickButton(kLaunchInstallerButton);
    EXPECT_EQ(updater->Wait(), 0);
    EXPECT_FALSE(fs::exists(Relaunched()));
    EXPECT_EQ(Tree(mRoot.Path()), mBefore);
    const std::string opened = ReadFile(Opened());
    ASSERT_THAT(opened, testing::MatchesRegex(".*/Product\\.pkg\n")) << updater->Output();
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (ReadFile(Checked()).empty() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ReadFile(Checked()), "present\n") << "what the desktop opened was removed";
    auto downloaded = DownloadedFiles();
    std::sort(downloaded.begin(), downloaded.end());
    EXPECT_EQ(downloaded, (std::vector<std::string>{"Demo_1_2.dmg", "Demo_1_2.dmg.confirm"}));

    // The next run of the updater removes the unpacked tree, even one that ends at once.
    const fs::path volume = fs::path(opened.substr(0, opened.size() - 1)).parent_path();
    EXPECT_TRUE(fs::exists(volume));
    (*mService)->SetReleaseStatus("DEMO", 404);
    auto next = Start();
    EXPECT_EQ(next->Wait(), 1);
    EXPECT_FALSE(fs::exists(volume));
}

TEST_F(WholeUpdate, ClosingTheWindowDuringTheInstallEndsWithoutRelaunch)
{
    Publish(Image::Good);
    // An installer that takes its time, so that the window is closed while it runs.
    const fs::path slow = mBin / "slow-installer";
    WriteProgram(slow, std::string("#!/bin/sh\nsleep 3\nexec '") + PACKAGE_INSTALLER + "' \"$@\"\n");
    auto updater = Start(false, slow.string());
    ASSERT_TRUE(updater->WaitForOutput("Open silent installer ", std::chrono::seconds(60))) << updater->Output();

    ASSERT_EQ(WindowTool({"close", kWindowTitle}), 0);
    EXPECT_EQ(updater->Wait(), 0);
    EXPECT_FALSE(fs::exists(Relaunched()));
    // The job in hand was finished before the install thread ended: the product is whole.
    auto after = mBefore;
    after[kProduct] = Md5(mNewProduct);
    EXPECT_EQ(Tree(mRoot.Path()), after);
}

class FaultMatrix;

// One fault of the service or of the release per row, from start to end state.
struct FaultRow
{
    const char* name;
    std::function<void(FaultMatrix&)> arrange;
    End end;
};

// Names the row in test listings.
void PrintTo(const FaultRow& row, std::ostream* out)
{
    *out << row.name;
}

class FaultMatrix : public WholeUpdate, public testing::WithParamInterface<FaultRow>
{
public:
    void Arrange(Image image, std::vector<Fault> faults, const std::string& checksum = "")
    {
        Publish(image, checksum);
        (*mService)->SetFaultSequence("Demo_1_2.dmg", std::move(faults));
    }
    std::int64_t Size() const { return static_cast<std::int64_t>(mImage.size()); }
    void FailRelease(int status) { (*mService)->SetReleaseStatus("DEMO", status); }
};

namespace {

Fault Drop(std::int64_t after)
{
    Fault fault;
    fault.dropAfter = after;
    return fault;
}

Fault Status(int status, const std::string& contentRange = "")
{
    Fault fault;
    fault.status = status;
    fault.contentRange = contentRange;
    return fault;
}

const FaultRow kFaultRows[] = {
    {"DropAtTheFirstByte", [](FaultMatrix& m) { m.Arrange(Image::Good, {Drop(0)}); }, End::Installed},
    {"DropMidBody", [](FaultMatrix& m) { m.Arrange(Image::Good, {Drop(m.Size() / 2), Drop(m.Size() / 5)}); }, End::Installed},
    {"DropAtTheLastByte", [](FaultMatrix& m) { m.Arrange(Image::Good, {Drop(m.Size() - 1)}); }, End::Installed},
    {"DropOnEveryRequest", [](FaultMatrix& m) { m.Arrange(Image::Good, std::vector<Fault>(6, Drop(0))); }, End::UpdateFailed},
    {"StallPastTheTimeOut",
     [](FaultMatrix& m) {
         Fault stall;
         stall.stallAfter = m.Size() / 2;
         stall.stallMs = 12000;
         m.Arrange(Image::Good, {stall});
     },
     End::Installed},
    {"NoContentLength",
     [](FaultMatrix& m) {
         Fault noLength;
         noLength.omitLength = true;
         m.Arrange(Image::Good, {noLength, noLength});
     },
     End::Installed},
    {"IgnoresRange",
     [](FaultMatrix& m) {
         Fault first = Drop(m.Size() / 2);
         Fault whole;
         whole.ignoreRange = true;
         m.Arrange(Image::Good, {first, whole});
     },
     End::Installed},
    {"RangeNotSatisfiableOnACompleteFile",
     [](FaultMatrix& m) { m.Arrange(Image::Good, {Status(416, "bytes */" + std::to_string(m.Size()))}); },
     End::UpdateFailed},
    {"FileNotFound", [](FaultMatrix& m) { m.Arrange(Image::Good, {Status(404)}); }, End::UpdateFailed},
    {"FileServerError", [](FaultMatrix& m) { m.Arrange(Image::Good, {Status(500)}); }, End::UpdateFailed},
    {"FileUnavailable", [](FaultMatrix& m) { m.Arrange(Image::Good, {Status(503)}); }, End::UpdateFailed},
    {"ReleaseNotFound", [](FaultMatrix& m) { m.Arrange(Image::Good, {}); m.FailRelease(404); }, End::NotStarted},
    {"ReleaseServerError", [](FaultMatrix& m) { m.Arrange(Image::Good, {}); m.FailRelease(500); }, End::NotStarted},
    {"ReleaseUnavailable", [](FaultMatrix& m) { m.Arrange(Image::Good, {}); m.FailRelease(503); }, End::NotStarted},
    {"WrongChecksum", [](FaultMatrix& m) { m.Arrange(Image::Good, {}, std::string(32, '0')); }, End::UpdateFailed},
    {"TruncatedImage", [](FaultMatrix& m) { m.Arrange(Image::Truncated, {}); }, End::InstallFailed},
    {"ImageWithoutPackage", [](FaultMatrix& m) { m.Arrange(Image::NoPackage, {}); }, End::InstallFailed},
};

}  // namespace

TEST_P(FaultMatrix, EndsInstalledOrFailedWithNothingHalfDone)
{
    GetParam().arrange(*this);
    auto updater = Start();
    ExpectEnd(*updater, GetParam().end);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrix, testing::ValuesIn(kFaultRows),
                         [](const testing::TestParamInfo<FaultRow>& row) { return std::string(row.param.name); });
