// The updater's privileged execution through a private system bus, the helper that the bus starts
// on demand, and a mock polkit authority.
#include "TestServer.h"
#include "basictools/CDigest.h"
#include "basictools/ReleaseStatement.h"
#include "basictools/signature.h"
#include "install/Installer.h"
#include "interprocess/IPCClient.h"
#include "testsupport/LogCapture.h"
#include "testsupport/PrivateSystemBus.h"
#include "testsupport/ReleaseKey.h"
#include "testsupport/SigningKey.h"
#include "testsupport/TempDir.h"

#include <boost/filesystem.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sdbus-c++/sdbus-c++.h>

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <thread>

namespace fs = boost::filesystem;
namespace signature = Toravex::signature;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;
using testing::StartsWith;
using Toravex::ReleaseStatement;
using Toravex::IPC::IPCClient;
using Toravex::Testing::BuildSigningKey;
using Toravex::Testing::LogCapture;
using Toravex::Testing::ScopedReleaseKey;
using Toravex::Testing::PrivateSystemBus;
using Toravex::Testing::ReadFile;
using Toravex::Testing::RecordingInstallerPath;
using Toravex::Testing::TempDir;
using Toravex::Testing::TestServer;
using Toravex::Testing::WriteFile;
using Toravex::UpdateManager::Installer;
using Toravex::UpdateManager::Unknown;

namespace {

// Path of the helper program that the fixture gives the private bus to start on demand; a test can
// pass another program in its place, as the wrapper script below does.
const std::string kHelper = UPDATER_HELPER_PATH;

// Hex SHA-256 of a whole string, used both for the hashes a statement claims and for file contents
// in a listing, so the two agree for the same bytes.
std::string Sha256Of(const std::string& content)
{
    Toravex::CDigest digest(true);
    digest.Update(content.data(), content.size());
    digest.Finish();
    return digest.Sha256Hex();
}

// Every file under `root` with its content, and every folder and link: what a refused request
// must leave as it was.
std::string Listing(const fs::path& root)
{
    // One line per path; comparing two listings also relies on an unchanged tree being walked in
    // the same order both times.
    std::string listing;
    // The walk descends into folders; a link is recorded as a link and not followed, which the
    // symlink_status test below keeps explicit.
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it)
    {
        const fs::path& path = it->path();
        listing += path.string();
        // A link shows its target text rather than a hash, so a retargeted link changes the
        // listing even when the content it leads to is the same.
        if (fs::is_symlink(fs::symlink_status(path)))
            listing += " -> " + fs::read_symlink(path).string();
        else if (fs::is_regular_file(path))
            listing += " " + Sha256Of(ReadFile(path));
        // Folders and other kinds of file get their path alone, so one created or removed under
        // the root still shows.
        listing += "\n";
    }
    return listing;
}

// A helper root and packages, the bus that starts the helper on them, and requests as the
// updater sends them: the installer command with the release's statement, signed with the
// build's release key.
struct HelperFixture
{
    // Members are built in declaration order, so `root` exists and has a path before `bus` is
    // built with it; `bus` is destroyed first, before the folders go. `deny` and `idleSeconds` go
    // to the bus as they are.
    explicit HelperFixture(bool deny = false, std::string helper = kHelper, unsigned idleSeconds = 0)
        : bus(PrivateSystemBus::Options{std::move(helper), RecordingInstallerPath(), root.Path(), deny, idleSeconds})
    {
        // The default package holds "payload", the content that Statement("payload") hashes, so a
        // request for it matches its statement.
        WriteFile(packages / "update.pkg", "payload");
    }

    // The exact command the helper accepts: the recording installer with "-target /". The helper
    // runs the installer with its own root and the staged copy instead, as the first test's argv
    // check shows.
    std::string Command(const fs::path& package) const
    {
        return RecordingInstallerPath() + " -verboseR -target / -pkg " + package.string();
    }
    // The recording installer leaves its arguments in this file under the root, so a file present
    // after a request means the installer ran.
    bool InstallerRan() const { return fs::exists(root / "installer-argv"); }

    // A statement for a release that is its own package holding `content`.
    static ReleaseStatement Statement(const std::string& content, const std::string& version = "1.2")
    {
        // Both digests are of the content, because the release is its own package; the helper
        // compares the staged copy's hash with the statement's.
        return {"DEMO", version, "linux", "update.pkg", std::int64_t(content.size()), Sha256Of(content),
                Sha256Of(content), ""};
    }
    static std::map<std::string, std::string> Signed(const ReleaseStatement& statement,
                                                     const std::string& key = BuildSigningKey())
    {
        // The signature covers exactly the statement's text, so changing one byte of the text, or
        // signing with another key, makes the helper refuse it.
        return {{"statement", statement.Text()}, {"signature", signature::Sign(key, statement.Text())}};
    }

    static std::string Send(const std::string& message, const std::map<std::string, std::string>& entries)
    {
        // A new client, and so a new bus connection, for each request, so the calls share nothing.
        IPCClient client("updater", "UpdaterHelper", 60000, true);
        client.SetEntries(entries);
        std::string reply;
        const auto code = client.SyncSendWithReply(message, reply);
        // A transport error is turned into text starting with "error:", so it never matches an
        // expected reply from the helper.
        return code ? "error: " + code.GetErrorMessage() : reply;
    }
    std::string Install(const fs::path& package, const ReleaseStatement& statement) const
    {
        return Send("run " + Command(package), Signed(statement));
    }

    TempDir root;
    TempDir packages;
    PrivateSystemBus bus;
};

// An installation job as the update manager hands it over: a verified download (its confirm file)
// of a release that is its own package, signed with the build's key.
Installer SignedJob(const fs::path& package)
{
    // The job reads the package for its confirm file, so a missing one is created with the default
    // content.
    if (!fs::exists(package))
        WriteFile(package, "payload");
    Installer job("", package, Unknown);
    job.ConfirmDownload("", "");
    ReleaseStatement statement = HelperFixture::Statement(ReadFile(package));
    // The statement names the package's own file, so the name the helper checks is the one that is
    // sent.
    statement.file = package.filename().string();
    // Signed while size and hash are still filled in: the statement the job sends verifies only
    // once the job has put back the same values from its confirm file.
    const std::string signature = signature::Sign(BuildSigningKey(), statement.Text());
    statement.size = 0;  // the job takes both from its confirm file
    statement.sha256.clear();
    job.SetRelease(statement, signature);
    return job;
}

class HelperServiceTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Every test here signs releases with the build's key, so none can run without one.
        if (BuildSigningKey().empty())
            GTEST_SKIP() << "the build has no release key to sign with (UPDATER_TEST_SIGNING_KEY)";
    }
};

TEST_F(HelperServiceTest, InstallsAStagedCopyOfTheSignedPackage)
{
    HelperFixture fixture;
    const fs::path package = fixture.packages / "update.pkg";
    // Goes through parsing, polkit, staging, the checks and the installer, and answers "ok" only
    // after all of them pass.
    EXPECT_EQ(fixture.Install(package, HelperFixture::Statement("payload")), "ok");
    EXPECT_EQ(ReadFile(fixture.root / "installed.pkg"), "payload");
    // The helper's paths are compared in canonical form, the form the recorded argv holds.
    const std::string staging = fs::canonical(fixture.root.Path()).string() + "/var/lib/toravex-updater/staging/";
    // The installer gets the helper's root as its target, not the "/" of the request, and a copy
    // in a per-request staging folder, not the caller's file.
    EXPECT_THAT(ReadFile(fixture.root / "installer-argv"),
                MatchesRegex("-verboseR\n-target\n" + fs::canonical(fixture.root.Path()).string() + "\n-pkg\n" +
                             staging + "package-[A-Za-z0-9]{6}/update.pkg\n"));
    EXPECT_TRUE(fs::is_empty(staging));  // the copy is gone with its folder
    // The receipt records the statement's version on success; a later request for a lower version
    // is refused against it.
    EXPECT_EQ(ReadFile(fixture.root / "var/lib/toravex-updater/receipts/DEMO"), "1.2\n");
    // The installer inherits the umask that main sets before it does anything else.
    EXPECT_EQ(ReadFile(fixture.root / "installer-umask"), "0022\n");
    const auto env = ReadFile(fixture.root / "installer-env");
    // The test checks that the installer gets a fixed PATH and no bus variables from the helper's
    // environment.
    EXPECT_NE(env.find("PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"), std::string::npos) << env;
    EXPECT_EQ(env.find("DBUS_"), std::string::npos) << env;

    // The administrator's prompt names the product, the version and the file.
    EXPECT_THAT(fixture.bus.PolkitCalls(),
                HasSubstr("\"com.Toravex.UpdaterHelper.install\" {\"product\": \"DEMO\", \"version\": \"1.2\", "
                          "\"file\": \"update.pkg\"} 1 \"\""));
}

// A malformed request is refused before polkit is asked; a good one asks about the calling
// connection's own bus name, with interaction allowed.
TEST_F(HelperServiceTest, RefusesMalformedRequestsBeforeAskingPolkitAboutTheCaller)
{
    // A fixture is needed even though the calls are made directly, because it starts the private
    // bus and its mock polkit.
    HelperFixture fixture;
    auto connection = sdbus::createSystemBusConnection();
    auto proxy = sdbus::createProxy(*connection, "com.Toravex.UpdaterHelper", "/com/Toravex/UpdaterHelper");
    std::vector<std::uint8_t> reply;
    // Only the source string, so the message has signature "s", neither "say" nor "saya{say}", and
    // ParseCall refuses it before AskPolkit is reached.
    proxy->callMethod("Send")
        .onInterface("com.Toravex.UpdaterHelper")
        .withArguments(std::string("updater"))
        .storeResultsTo(reply);
    EXPECT_EQ(std::string(reply.begin(), reply.end()), "malformed request");
    EXPECT_THAT(fixture.bus.PolkitCalls(), Not(HasSubstr("CheckAuthorization")));

    const auto statement = HelperFixture::Statement("payload");
    const std::string text = statement.Text();
    const std::string signature = signature::Sign(BuildSigningKey(), text);
    const std::string message = "run " + fixture.Command(fixture.packages / "update.pkg");
    // Entries sent as byte arrays give the a{say} form that ReadEntries expects.
    std::map<std::string, std::vector<std::uint8_t>> entries = {
        {"statement", {text.begin(), text.end()}}, {"signature", {signature.begin(), signature.end()}}};
    reply.clear();
    proxy->callMethod("Send")
        .onInterface("com.Toravex.UpdaterHelper")
        .withArguments(std::string("updater"), std::vector<std::uint8_t>(message.begin(), message.end()), entries)
        .storeResultsTo(reply);
    EXPECT_EQ(std::string(reply.begin(), reply.end()), "ok");
    // The subject is the calling connection's unique name, the sender that the bus reports for the
    // message, not a name the caller chooses.
    EXPECT_THAT(fixture.bus.PolkitCalls(), HasSubstr("CheckAuthorization dbus.Struct((dbus.String('system-bus-name'), "
                                                     "dbus.Dictionary({dbus.String('name'): dbus.String('" +
                                                     connection->getUniqueName() + "'"));
}

// One helper serves every row in turn, so it also keeps serving after each refusal or failure.
// A refusal leaves the helper's root as it was; the installer runs only where a row says so.
TEST_F(HelperServiceTest, RepliesPerRequest)
{
    HelperFixture fixture;
    const auto packages = fixture.packages.Path();
    // Blanks and parentheses in the path must survive the command parsing intact.
    WriteFile(packages / "my update (1).pkg", "blanks");
    WriteFile(packages / "broken.pkg", "fail");
    WriteFile(packages / "other.pkg", "other payload");
    fs::create_directory(packages / "folder.pkg");
    fs::create_symlink(packages / "update.pkg", packages / "link.pkg");
    ASSERT_EQ(mkfifo((packages / "fifo.pkg").c_str(), 0644), 0);
    const std::string installer = RecordingInstallerPath();
    const auto update = HelperFixture::Statement("payload");
    const auto good = HelperFixture::Signed(update);
    // Refused only because earlier rows have recorded 1.2; "the same version again" shows that an
    // equal version passes.
    const auto older = HelperFixture::Signed(HelperFixture::Statement("payload", "1.1"));
    const struct
    {
        const char* name;
        std::string message;
        std::map<std::string, std::string> entries;
        const char* reply;
        bool runs;
    } rows[] = {
        {"the command", "run " + fixture.Command(packages / "update.pkg"), good, "ok", true},
        {"a path with blanks", "run " + fixture.Command(packages / "my update (1).pkg"),
         HelperFixture::Signed(HelperFixture::Statement("blanks")), "ok", true},
        {"the same version again", "run " + fixture.Command(packages / "update.pkg"), good, "ok", true},
        {"the installer fails", "run " + fixture.Command(packages / "broken.pkg"),
         HelperFixture::Signed(HelperFixture::Statement("fail")), "recording-installer: package refused", true},
        {"other program", "run /bin/cp " + (packages / "update.pkg").string() + " /etc/x", good,
         "command not allowed", false},
        {"extra argument",
         "run " + installer + " -verboseR -target / -dumplog -pkg " + (packages / "update.pkg").string(), good,
         "command not allowed", false},
        {"other target", "run " + installer + " -verboseR -target /etc -pkg " + (packages / "update.pkg").string(),
         good, "command not allowed", false},
        {"malformed", "please install", good, "malformed request", false},
        {"malformed statement", "run " + fixture.Command(packages / "update.pkg"),
         {{"statement", update.Text() + "x"}, {"signature", good.at("signature")}}, "malformed request", false},
        {"relative path", "run " + fixture.Command("update.pkg"), good, "package path is not absolute", false},
        {"missing path", "run " + fixture.Command(packages / "missing.pkg"), good, "package not found", false},
        {"a folder", "run " + fixture.Command(packages / "folder.pkg"), good, "package is a folder", false},
        {"a link", "run " + fixture.Command(packages / "link.pkg"), good, "package is a link", false},
        {"a FIFO", "run " + fixture.Command(packages / "fifo.pkg"), good, "package is a FIFO", false},
        {"no statement", "run " + fixture.Command(packages / "update.pkg"), {}, "no signed release statement", false},
        {"oversized entry", "run " + fixture.Command(packages / "update.pkg"),
         {{"statement", update.Text()}, {"signature", std::string(1 << 20, 'A')}}, "malformed request", false},
        {"no signature", "run " + fixture.Command(packages / "update.pkg"), {{"statement", update.Text()}},
         "the release statement's signature is not valid", false},
        {"signed by another key", "run " + fixture.Command(packages / "update.pkg"),
         HelperFixture::Signed(update, Toravex::signature::GenerateKeyPair().privatePem),
         "the release statement's signature is not valid", false},
        {"another package than the signed one", "run " + fixture.Command(packages / "other.pkg"), good,
         "the package is not the one the release statement names", false},
        {"an older version (rollback)", "run " + fixture.Command(packages / "update.pkg"), older,
         "version 1.1 of DEMO is older than the installed 1.2", false},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Removed before each row, so the check below sees only this row's run.
        fs::remove(fixture.root / "installer-argv");
        // Taken after the removal, so a refused row must leave everything as it is, staging folder
        // included; rows refused after staging show that their copy is removed.
        const std::string before = Listing(fixture.root.Path());
        // StartsWith, because a failing installer's reply is its own last error line.
        EXPECT_THAT(HelperFixture::Send(row.message, row.entries), StartsWith(row.reply));
        EXPECT_EQ(fixture.InstallerRan(), row.runs);
        // Rows that run the installer change the installed file and receipt, so only refused rows
        // are compared.
        if (!row.runs)
        {
            EXPECT_EQ(Listing(fixture.root.Path()), before);
        }
    }
    // The last successful row installed update.pkg again, after the blanks package, and its
    // version matched the receipt; failed and refused rows changed neither.
    EXPECT_EQ(ReadFile(fixture.root / "installed.pkg"), "payload");
    EXPECT_EQ(ReadFile(fixture.root / "var/lib/toravex-updater/receipts/DEMO"), "1.2\n");
}

// The package is read only after polkit has answered, and only once: a file swapped in while the
// administrator types the password is what gets checked, and refused.
TEST_F(HelperServiceTest, PackageSwappedWhileAuthorizingIsRefused)
{
    HelperFixture fixture;
    WriteFile(fixture.packages / "swap.pkg", "other payload");
    // The mock polkit holds CheckAuthorization calls unanswered until they are released.
    fixture.bus.SetPolkitHang(true);
    IPCClient client("updater", "UpdaterHelper", 60000, true);
    client.SetEntries(HelperFixture::Signed(HelperFixture::Statement("payload")));
    // Sent without waiting, so the test can change the package while the authorization is pending.
    ASSERT_FALSE(client.AsyncSendWithReply("run " + fixture.Command(fixture.packages / "update.pkg")));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waits at most 20 seconds for the helper's polkit call to be held.
    while (!fixture.bus.HasHangingPolkitCalls() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string before = Listing(fixture.root.Path());
    // A rename replaces the file at the same path; the helper opens the package only in the
    // worker, after polkit answers, so it hashes the new content.
    fs::rename(fixture.packages / "swap.pkg", fixture.packages / "update.pkg");
    fixture.bus.SetPolkitHang(false);
    fixture.bus.ReleasePolkitCalls();
    std::string reply;
    // As with the sends, a false result means no transport error; the refusal arrives as the reply
    // text.
    EXPECT_FALSE(client.ReceiveReply(reply));
    EXPECT_THAT(reply, StartsWith("the package is not the one the release statement names"));
    EXPECT_FALSE(fixture.InstallerRan());
    // The refused copy left nothing behind in the staging folder or elsewhere under the root.
    EXPECT_EQ(Listing(fixture.root.Path()), before);
}

// A caller whose authentication never completes blocks no one else; one that has left before
// its installation starts gets nothing run.
TEST_F(HelperServiceTest, AStalledAuthorizationBlocksNoOtherCaller)
{
    HelperFixture fixture;
    for (const char* name : {"a.pkg", "b.pkg", "c.pkg"})
        WriteFile(fixture.packages / name, "payload");
    const auto entries = HelperFixture::Signed(HelperFixture::Statement("payload"));
    fixture.bus.SetPolkitHang(true);
    auto stalled = std::make_unique<IPCClient>("updater", "UpdaterHelper", 0, true);
    stalled->SetEntries(entries);
    ASSERT_FALSE(stalled->AsyncSendWithReply("run " + fixture.Command(fixture.packages / "a.pkg")));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fixture.bus.HasHangingPolkitCalls() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Without a held call the test would prove nothing about blocking, so it stops here.
    ASSERT_TRUE(fixture.bus.HasHangingPolkitCalls());

    // New calls are answered again; the first one is still held.
    fixture.bus.SetPolkitHang(false);
    // Served while the first request's polkit call is still pending, because the helper asks
    // polkit without waiting and keeps processing the bus.
    EXPECT_EQ(HelperFixture::Send("run " + fixture.Command(fixture.packages / "b.pkg"), entries), "ok");
    EXPECT_TRUE(fixture.bus.HasHangingPolkitCalls());

    // The stalled client's connection closes, so its bus name loses its owner.
    stalled.reset();  // the stalled caller gives up and leaves the bus
    // The released authorization queues the first job; the worker then finds its caller gone and
    // does not run the installer.
    fixture.bus.ReleasePolkitCalls();
    // Served after the released request, so the worker has seen that one by now.
    EXPECT_EQ(HelperFixture::Send("run " + fixture.Command(fixture.packages / "c.pkg"), entries), "ok");
    // The recording installer adds one line per run, so the file tells which packages were
    // installed.
    const std::string runs = ReadFile(fixture.root / "installer-runs");
    EXPECT_THAT(runs, HasSubstr("/b.pkg\n"));
    EXPECT_THAT(runs, HasSubstr("/c.pkg\n"));
    EXPECT_THAT(runs, Not(HasSubstr("/a.pkg\n")));
}

TEST_F(HelperServiceTest, HelperReachableOnlyOnTheThirdAttempt)
{
    // The bus fails to start the helper twice: the wrapper exits before the real one runs.
    TempDir wrapperDir;
    const auto wrapper = wrapperDir / "helper-wrapper.sh";
    // The script counts its starts in a file beside itself and exits with failure on the first
    // two, so only the third start runs the helper.
    WriteFile(wrapper, "#!/bin/sh\n"
                       "count=$(($(cat \"$0.count\" 2>/dev/null || echo 0) + 1))\n"
                       "echo $count > \"$0.count\"\n"
                       "[ $count -ge 3 ] || exit 1\n"
                       "exec '" +
                           kHelper + "' \"$@\"\n");
    // The script must be executable for the bus to start it.
    fs::permissions(wrapper, fs::owner_all);
    HelperFixture fixture(false, wrapper.string());
    Installer job = SignedJob(fixture.packages / "update.pkg");
    // Succeeds only if the updater keeps trying after the two failed starts.
    EXPECT_TRUE(job.ExecuteWithPriviledges(fixture.Command(fixture.packages / "update.pkg")));
    // Exactly three starts: the updater stops trying once the helper has answered.
    EXPECT_EQ(ReadFile(wrapperDir / "helper-wrapper.sh.count"), "3\n");
    EXPECT_TRUE(fixture.InstallerRan());
}

// The updater sends nothing without its release's signed statement; the helper's refusal and the
// bus's errors reach the install log; an error that a retry cannot mend ends the attempts.
TEST_F(HelperServiceTest, UpdaterSideRefusalsAndErrorsAreLogged)
{
    {
        // The mock polkit denies every request, so a signed job reaches the helper and is refused
        // with "not authorized".
        HelperFixture fixture(true);
        LogCapture log("install=warning");
        Installer unsignedJob("", fixture.packages / "update.pkg", Unknown);
        // A job with no release statement fails on the updater's side before anything is sent.
        EXPECT_FALSE(unsignedJob.ExecuteWithPriviledges(fixture.Command(fixture.packages / "update.pkg")));
        Installer job = SignedJob(fixture.packages / "update.pkg");
        EXPECT_FALSE(job.ExecuteWithPriviledges(fixture.Command(fixture.packages / "update.pkg")));
        EXPECT_FALSE(fixture.InstallerRan());
        const std::string output = log.Finish();
        EXPECT_THAT(output, HasSubstr("No signed release statement for " + (fixture.packages / "update.pkg").string() +
                                      ": "));
        EXPECT_THAT(output, HasSubstr("The helper did not install " + (fixture.packages / "update.pkg").string() +
                                      ": not authorized"));
    }
    {
        // The helper's name has no program to start, so the bus answers ServiceUnknown.
        PrivateSystemBus bus;  // no helper: the name can never be activated
        TempDir packages;
        LogCapture log("install=warning");
        Installer job = SignedJob(packages / "update.pkg");
        EXPECT_FALSE(job.ExecuteWithPriviledges("/bin/true"));
        const std::string output = log.Finish();
        EXPECT_THAT(output, HasSubstr("Attempt 1 to reach the helper failed: "));
        EXPECT_THAT(output, HasSubstr("org.freedesktop.DBus.Error.ServiceUnknown"));
        // ServiceUnknown cannot be mended by retrying, so there is no second attempt.
        EXPECT_THAT(output, Not(HasSubstr("Attempt 2 ")));
    }
}

TEST_F(HelperServiceTest, ReplyOfAnotherSignatureFailsWithoutRetry)
{
    // With no release key, the updater sends the command without a signed statement, and the test
    // server needs none.
    const ScopedReleaseKey unsignedReleases("");
    PrivateSystemBus bus;
    // Answers with a string instead of the helper's byte array, a reply of the wrong type.
    TestServer server("UpdaterHelper", TestServer::Answer::String, "ok");
    EXPECT_FALSE(Installer().ExecuteWithPriviledges("/bin/true"));
    // One request only: the wrong reply type ends the attempts without a retry.
    EXPECT_EQ(server.Requests(), std::vector<std::string>{"updater|run /bin/true"});
}

TEST_F(HelperServiceTest, NoBusNoHelperFails)
{
    const ScopedReleaseKey unsignedReleases("");
    const struct
    {
        const char* name;
        const char* address; // null: a private bus without the helper
    } rows[] = {{"bus unreachable", "unix:path=/nonexistent/toravex-bus-socket"}, {"helper missing", nullptr}};
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        PrivateSystemBus bus;
        if (row.address)
            setenv("DBUS_SYSTEM_BUS_ADDRESS", row.address, 1);
        EXPECT_FALSE(Installer().ExecuteWithPriviledges("/bin/true"));
    }
}

TEST_F(HelperServiceTest, HelperExitsWhenIdle)
{
    // An idle period of one second, so the helper's exit can be seen quickly.
    HelperFixture fixture(false, kHelper, 1);
    Installer job = SignedJob(fixture.packages / "update.pkg");
    ASSERT_TRUE(job.ExecuteWithPriviledges(fixture.Command(fixture.packages / "update.pkg")));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // After its reply the helper has no pending requests, so once the idle period passes its loop
    // ends and it gives up the name; the test waits at most 30 seconds for that.
    while (fixture.bus.HasOwner("com.Toravex.UpdaterHelper") && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fixture.bus.HasOwner("com.Toravex.UpdaterHelper"));
}

} // namespace
