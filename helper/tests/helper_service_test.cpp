// The updater's privileged execution through a private system bus, the helper that the bus starts
// on demand, and a mock polkit authority.
#include "TestServer.h"
#include "install/Installer.h"
#include "interprocess/IPCClient.h"
#include "testsupport/PrivateSystemBus.h"
#include "testsupport/TempDir.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <thread>

namespace fs = boost::filesystem;
using Toravex::IPC::IPCClient;
using Toravex::Testing::PrivateSystemBus;
using Toravex::Testing::ReadFile;
using Toravex::Testing::RecordingInstallerPath;
using Toravex::Testing::TempDir;
using Toravex::Testing::TestServer;
using Toravex::Testing::WriteFile;
using Toravex::UpdateManager::Installer;

namespace {

const std::string kHelper = UPDATER_HELPER_PATH;

// A helper root and a package, and the bus that starts the helper on them.
struct HelperFixture
{
    explicit HelperFixture(bool deny = false, std::string helper = kHelper, unsigned idleSeconds = 0)
        : bus(PrivateSystemBus::Options{std::move(helper), RecordingInstallerPath(), root.Path(), deny, idleSeconds})
    {
        WriteFile(packages / "update.pkg", "payload");
    }

    std::string Command(const fs::path& package) const
    {
        return RecordingInstallerPath() + " -verboseR -target / -pkg " + package.string();
    }
    bool InstallerRan() const { return fs::exists(root / "installer-argv"); }

    TempDir root;
    TempDir packages;
    PrivateSystemBus bus;
};

TEST(HelperServiceTest, InstallsThePackageIntoTheRoot)
{
    HelperFixture fixture;
    EXPECT_TRUE(Installer().ExecuteWithPriviledges(fixture.Command(fixture.packages / "update.pkg")));
    EXPECT_EQ(ReadFile(fixture.root / "installed.pkg"), "payload");
    EXPECT_EQ(ReadFile(fixture.root / "installer-argv"), "-verboseR\n-target\n" +
                                                             fs::canonical(fixture.root.Path()).string() + "\n-pkg\n" +
                                                             (fixture.packages / "update.pkg").string() + "\n");
    EXPECT_EQ(ReadFile(fixture.root / "installer-umask"), "0022\n");
    const auto env = ReadFile(fixture.root / "installer-env");
    EXPECT_NE(env.find("PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"), std::string::npos) << env;
    EXPECT_EQ(env.find("DBUS_"), std::string::npos) << env;
}

// One helper serves every row in turn, so it also keeps serving after each refusal or failure.
TEST(HelperServiceTest, RepliesPerRequest)
{
    HelperFixture fixture;
    const auto packages = fixture.packages.Path();
    WriteFile(packages / "my update (1).pkg", "blanks");
    WriteFile(packages / "broken.pkg", "fail");
    fs::create_directory(packages / "folder.pkg");
    const std::string installer = RecordingInstallerPath();
    const struct
    {
        const char* name;
        std::string message;
        const char* reply;
        bool runs;
    } rows[] = {
        {"the command", "run " + fixture.Command(packages / "update.pkg"), "ok", true},
        {"a path with blanks", "run " + fixture.Command(packages / "my update (1).pkg"), "ok", true},
        {"the installer fails", "run " + fixture.Command(packages / "broken.pkg"),
         "recording-installer: package refused", true},
        {"other program", "run /bin/cp " + (packages / "update.pkg").string() + " /etc/x", "command not allowed",
         false},
        {"extra argument",
         "run " + installer + " -verboseR -target / -dumplog -pkg " + (packages / "update.pkg").string(),
         "command not allowed", false},
        {"other target", "run " + installer + " -verboseR -target /etc -pkg " + (packages / "update.pkg").string(),
         "command not allowed", false},
        {"malformed", "please install", "malformed request", false},
        {"relative path", "run " + fixture.Command("update.pkg"), "package path is not absolute", false},
        {"missing path", "run " + fixture.Command(packages / "missing.pkg"), "package not found", false},
        {"not a regular file", "run " + fixture.Command(packages / "folder.pkg"), "package is not a regular file",
         false},
    };
    IPCClient client("updater", "UpdaterHelper", 0, true);
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        fs::remove(fixture.root / "installer-argv");
        std::string reply;
        EXPECT_FALSE(client.SyncSendWithReply(row.message, reply));
        EXPECT_EQ(reply, row.reply);
        EXPECT_EQ(fixture.InstallerRan(), row.runs);
    }
    EXPECT_EQ(ReadFile(fixture.root / "installed.pkg"), "blanks");
}

// The subject is the calling connection's own bus name, with interaction allowed; a request
// without its message is refused after that check.
TEST(HelperServiceTest, AsksPolkitAboutTheCallerThenRefusesAMissingMessage)
{
    HelperFixture fixture;
    auto connection = sdbus::createSystemBusConnection();
    auto proxy = sdbus::createProxy(*connection, "com.Toravex.UpdaterHelper", "/com/Toravex/UpdaterHelper");
    std::vector<std::uint8_t> reply;
    proxy->callMethod("Send")
        .onInterface("com.Toravex.UpdaterHelper")
        .withArguments(std::string("updater"))
        .storeResultsTo(reply);
    EXPECT_EQ(std::string(reply.begin(), reply.end()), "malformed request");
    EXPECT_FALSE(fixture.InstallerRan());

    const auto calls = fixture.bus.PolkitCalls();
    EXPECT_NE(calls.find("CheckAuthorization dbus.Struct((dbus.String('system-bus-name'), "
                         "dbus.Dictionary({dbus.String('name'): dbus.String('" +
                         connection->getUniqueName() + "'"),
              std::string::npos)
        << calls;
    EXPECT_NE(calls.find("\"com.Toravex.UpdaterHelper.install\" {} 1 \"\""), std::string::npos) << calls;
}

TEST(HelperServiceTest, PolkitDenialRunsNothing)
{
    HelperFixture fixture(true);
    EXPECT_FALSE(Installer().ExecuteWithPriviledges(fixture.Command(fixture.packages / "update.pkg")));
    EXPECT_FALSE(fixture.InstallerRan());

    // The answer is per request: allowed now, the same helper runs it.
    fixture.bus.SetAllowed(true);
    EXPECT_TRUE(Installer().ExecuteWithPriviledges(fixture.Command(fixture.packages / "update.pkg")));
    EXPECT_TRUE(fixture.InstallerRan());
}

TEST(HelperServiceTest, HelperReachableOnlyOnTheThirdAttempt)
{
    // The bus fails to start the helper twice: the wrapper exits before the real one runs.
    TempDir wrapperDir;
    const auto wrapper = wrapperDir / "helper-wrapper.sh";
    WriteFile(wrapper, "#!/bin/sh\n"
                       "count=$(($(cat \"$0.count\" 2>/dev/null || echo 0) + 1))\n"
                       "echo $count > \"$0.count\"\n"
                       "[ $count -ge 3 ] || exit 1\n"
                       "exec '" +
                           kHelper + "' \"$@\"\n");
    fs::permissions(wrapper, fs::owner_all);
    HelperFixture fixture(false, wrapper.string());
    EXPECT_TRUE(Installer().ExecuteWithPriviledges(fixture.Command(fixture.packages / "update.pkg")));
    EXPECT_EQ(ReadFile(wrapperDir / "helper-wrapper.sh.count"), "3\n");
    EXPECT_TRUE(fixture.InstallerRan());
}

TEST(HelperServiceTest, ReplyOfAnotherSignatureFailsWithoutRetry)
{
    PrivateSystemBus bus;
    TestServer server("UpdaterHelper", TestServer::Answer::String, "ok");
    EXPECT_FALSE(Installer().ExecuteWithPriviledges("/bin/true"));
    EXPECT_EQ(server.Requests(), std::vector<std::string>{"updater|run /bin/true"});
}

TEST(HelperServiceTest, NoBusNoHelperFails)
{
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

TEST(HelperServiceTest, HelperExitsWhenIdle)
{
    HelperFixture fixture(false, kHelper, 1);
    ASSERT_TRUE(Installer().ExecuteWithPriviledges(fixture.Command(fixture.packages / "update.pkg")));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (fixture.bus.HasOwner("com.Toravex.UpdaterHelper") && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fixture.bus.HasOwner("com.Toravex.UpdaterHelper"));
}

} // namespace
