#include "packageinstall/PackageInstaller.h"
#include "testsupport/TempDir.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <map>
#include <sstream>

namespace fs = boost::filesystem;
using namespace Toravex::Testing;
using Toravex::PackageInstaller::Install;
using Toravex::PackageInstaller::Request;
using testing::HasSubstr;

namespace {

struct Outcome
{
    int status = -1;
    std::string out;
    std::string err;
};

// Runs a program with `argv`, capturing its output; `fileSizeLimit` (bytes, 0 for none) caps every
// file the program writes, which makes a write fail midway without needing an unwritable folder.
Outcome RunProgram(const std::vector<std::string>& argv, const fs::path& logs, rlim_t fileSizeLimit = 0)
{
    const fs::path out = logs / "stdout";
    const fs::path err = logs / "stderr";
    const pid_t child = fork();
    if (child == 0)
    {
        dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDOUT_FILENO);
        dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDERR_FILENO);
        if (fileSizeLimit != 0)
        {
            const rlimit limit{fileSizeLimit, fileSizeLimit};
            setrlimit(RLIMIT_FSIZE, &limit);
            std::signal(SIGXFSZ, SIG_IGN);
        }
        std::vector<char*> args;
        for (const auto& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(out), ReadFile(err)};
}

// Short contents as they are; longer ones as their size and hash, to keep failure messages short.
std::string Shown(const std::string& content)
{
    if (content.size() <= 64)
        return content;
    return std::to_string(content.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(content));
}

// Every entry under `root`, links not followed: "dir", "link TARGET", "other", or "file MODE CONTENT",
// with " (shared)" after a file that has hard links.
std::map<std::string, std::string> Tree(const fs::path& root)
{
    std::map<std::string, std::string> tree;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it)
    {
        const fs::file_status status = it->symlink_status();
        std::string shown;
        if (status.type() == fs::directory_file)
            shown = "dir";
        else if (status.type() == fs::symlink_file)
            shown = "link " + fs::read_symlink(it->path()).string();
        else if (status.type() == fs::regular_file)
        {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.permissions()));
            shown = std::string("file ") + mode + " " + Shown(ReadFile(it->path()));
            if (fs::hard_link_count(it->path()) > 1)
                shown += " (shared)";
        }
        else
            shown = "other";
        tree[it->path().lexically_relative(root).string()] = shown;
    }
    return tree;
}

void Put(const fs::path& file, const std::string& content, fs::perms mode = fs::perms(0644))
{
    fs::create_directories(file.parent_path());
    WriteFile(file, content);
    fs::permissions(file, mode);
}

// The payload wrapped as pbzx: its first half in an xz chunk, the rest in a raw chunk.
std::string Pbzx(const std::string& payload)
{
    const auto bigEndian = [](std::uint64_t value) {
        std::string bytes(8, '\0');
        for (int i = 7; i >= 0; --i, value >>= 8)
            bytes[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xFF);
        return bytes;
    };
    const std::string head = payload.substr(0, payload.size() / 2);
    const std::string tail = payload.substr(head.size());
    std::string xz(lzma_stream_buffer_bound(head.size()), '\0');
    std::size_t xzSize = 0;
    if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(head.data()), head.size(),
                                reinterpret_cast<uint8_t*>(xz.data()), &xzSize, xz.size()) != LZMA_OK)
        throw std::runtime_error("xz encoding failed");
    xz.resize(xzSize);
    constexpr std::uint64_t kMore = 1u << 24;
    return "pbzx" + bigEndian(kMore) + bigEndian(kMore) + bigEndian(xz.size()) + xz + bigEndian(0) +
           bigEndian(tail.size()) + tail;
}

class PackageInstallerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        umask(022);
        fs::create_directories(Target());
        Put(Target() / "keep.txt", "kept");
        Put(mWork / "outside" / "secret", "secret");
        fs::create_symlink("../outside", Target() / "linked");
    }

    fs::path Target() const { return mWork / "target"; }
    fs::path Fixture(const std::string& name) const { return mFixtures / name; }

    Outcome Tool(const std::vector<std::string>& argv, rlim_t fileSizeLimit = 0) const
    {
        return RunProgram(argv, mLogs.Path(), fileSizeLimit);
    }

    // Runs a tool that builds a fixture; a failure there is a broken test, not a finding.
    void Build(const std::vector<std::string>& argv) const
    {
        const Outcome outcome = Tool(argv);
        ASSERT_EQ(outcome.status, 0) << argv[0] << ": " << outcome.err;
    }

    fs::path Package(const std::string& name, const fs::path& payload, const std::vector<std::string>& options = {}) const
    {
        std::vector<std::string> argv = {"bash", MAKE_FLAT_PACKAGE, Fixture(name).string(), payload.string()};
        argv.insert(argv.end(), options.begin(), options.end());
        Build(argv);
        return Fixture(name);
    }

    fs::path Product(const std::string& name, const std::vector<fs::path>& components) const
    {
        std::vector<std::string> argv = {"bash", MAKE_FLAT_PACKAGE, "--product", Fixture(name).string()};
        for (const auto& component : components)
            argv.push_back(component.string());
        Build(argv);
        return Fixture(name);
    }

    // A cpio archive of the folder; `options` adds bsdtar's (compression, renames).
    fs::path Cpio(const std::string& name, const fs::path& folder, const std::vector<std::string>& options = {}) const
    {
        std::vector<std::string> argv = {"bsdtar", "-cf", Fixture(name).string(), "--format", "odc"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {"-C", folder.string(), "."});
        Build(argv);
        return Fixture(name);
    }

    // A folder of fixture files: path -> content.
    fs::path Folder(const std::string& name, const std::map<std::string, std::string>& files) const
    {
        for (const auto& [path, content] : files)
            Put(Fixture(name) / path, content);
        fs::create_directories(Fixture(name));
        return Fixture(name);
    }

    // Cuts the file to the fraction `keep` of its length.
    static fs::path Truncated(const fs::path& file, double keep)
    {
        fs::resize_file(file, static_cast<std::uintmax_t>(static_cast<double>(fs::file_size(file)) * keep));
        return file;
    }

    TempDir mWork;  // target/ and outside/: everything an install may touch, or must not
    TempDir mFixtures;
    TempDir mLogs;
};

}  // namespace

TEST_F(PackageInstallerTest, InstallsPackagesAndReleases)
{
    struct Case
    {
        std::string name;
        std::function<fs::path()> package;
        std::map<std::string, std::string> added;  // entries expected in the target beside its own
        std::vector<std::string> notes;
    };
    const std::vector<Case> cases = {
        {"component package under its install-location, setuid dropped, pipe skipped, scripts noted",
         [&] {
             const fs::path payload = Folder("app", {{"bin/tool", "tool"}, {"doc/readme", "hello"}});
             fs::permissions(payload / "bin" / "tool", fs::perms(04755));
             fs::create_symlink("tool", payload / "bin" / "alias");
             fs::create_hard_link(payload / "doc" / "readme", payload / "doc" / "copy");
             mkfifo((payload / "pipe").c_str(), 0644);
             return Package("App.pkg", payload,
                            {"--install-location", "/opt/toravex", "--scripts", Folder("scripts", {{"postinstall", "x"}}).string()});
         },
         {{"opt", "dir"},
          {"opt/toravex", "dir"},
          {"opt/toravex/bin", "dir"},
          {"opt/toravex/bin/tool", "file 0755 tool"},
          {"opt/toravex/bin/alias", "link tool"},
          {"opt/toravex/doc", "dir"},
          {"opt/toravex/doc/readme", "file 0644 hello (shared)"},
          {"opt/toravex/doc/copy", "file 0644 hello (shared)"}},
         {"installer: the scripts of App.pkg were not run", "installer: skipped opt/toravex/pipe"}},
        {"product archive: components in the Distribution's order, each under its install-location",
         [&] {
             const fs::path zeta = Package("zeta.pkg", Folder("zeta", {{"order.txt", "zeta"}, {"zeta.txt", "z"}}));
             const fs::path mid = Package("mid.pkg", Folder("mid", {{"m.txt", "m"}}), {"--install-location", "/sub"});
             const fs::path alpha = Package("alpha.pkg", Folder("alpha", {{"order.txt", "alpha"}}));
             return Product("Product.pkg", {zeta, mid, alpha});
         },
         {{"order.txt", "file 0644 alpha"}, {"zeta.txt", "file 0644 z"}, {"sub", "dir"}, {"sub/m.txt", "file 0644 m"}},
         {}},
        {"tar.xz release extracted as it is",
         [&] {
             const fs::path release = Folder("release", {{"app/run", "run"}});
             fs::permissions(release / "app" / "run", fs::perms(0755));
             fs::create_symlink("../app/run", release / "app" / "start");
             Build({"bsdtar", "-cJf", Fixture("release.tar.xz").string(), "-C", release.string(), "app"});
             return Fixture("release.tar.xz");
         },
         {{"app", "dir"}, {"app/run", "file 0755 run"}, {"app/start", "link ../app/run"}},
         {}},
        {"pbzx Payload",
         [&] {
             const fs::path cpio = Cpio("plain.cpio", Folder("wrapped", {{"lib/data", PatternContent(5000)}}));
             WriteFile(Fixture("Payload.pbzx"), Pbzx(ReadFile(cpio)));
             return Package("Wrapped.pkg", Fixture("Payload.pbzx"));
         },
         {{"lib", "dir"}, {"lib/data", "file 0644 " + Shown(PatternContent(5000))}},
         {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove_all(Target());
        SetUp();
        const auto before = Tree(Target());
        const fs::path package = c.package();
        std::ostringstream out;
        const auto result = Install({package, Target(), false}, out);
        ASSERT_TRUE(result.installed) << result.error;
        EXPECT_EQ(result.error, "");
        auto expected = before;
        expected.insert(c.added.begin(), c.added.end());
        EXPECT_EQ(Tree(Target()), expected);
        for (const auto& note : c.notes)
            EXPECT_THAT(out.str(), HasSubstr(note));
        if (c.notes.empty())
        {
            EXPECT_EQ(out.str(), "");
        }
    }
}

TEST_F(PackageInstallerTest, RefusesPackagesThatLeaveTheTargetOrAreBroken)
{
    const std::string marker(64, 'M');
    const auto brokenPayload = [&](const std::string& name) {
        return Truncated(Cpio(name, Folder(name + "-files", {{"data", PatternContent(20000)}}), {"--gzip"}), 0.5);
    };
    struct Case
    {
        std::string name;
        std::function<fs::path()> package;
        std::string cause;
    };
    const std::vector<Case> cases = {
        {"an entry that climbs with \"..\"",
         [&] {
             const fs::path folder = Folder("dotdot", {{"x", "evil"}});
             return Package("DotDot.pkg", Cpio("dotdot.cpio", folder, {"-P", "-s", ",^\\./x$,../outside/evil,"}));
         },
         "climbs out"},
        {"an absolute entry",
         [&] {
             const fs::path folder = Folder("absolute", {{"x", "evil"}});
             const std::string rename = ",^\\./x$," + (mWork / "outside" / "evil").string() + ",";
             return Package("Absolute.pkg", Cpio("absolute.cpio", folder, {"-P", "-s", rename}));
         },
         "absolute path"},
        {"a link that climbs out",
         [&] {
             const fs::path folder = Folder("up", {});
             fs::create_symlink("../outside", folder / "up");
             return Package("Up.pkg", folder);
         },
         "points out of the target"},
        {"an absolute link",
         [&] {
             const fs::path folder = Folder("etc", {});
             fs::create_symlink("/etc", folder / "etc");
             return Package("Etc.pkg", folder);
         },
         "points out of the target"},
        {"an entry through a link that the target holds",
         [&] {
             const fs::path folder = Folder("through", {{"x", "evil"}});
             return Package("Through.pkg", Cpio("through.cpio", folder, {"-s", ",^\\./x$,linked/evil,"}));
         },
         "linked in the target is a link or not a folder"},
        {"a folder where the target holds a link",
         [&] { return Package("Folder.pkg", Folder("folder", {{"linked/evil", "evil"}})); },
         "puts a folder at linked"},
        {"a truncated package",
         [&] { return Truncated(Package("Cut.pkg", Folder("cut", {{"data", PatternContent(20000)}})), 0.6); },
         "cannot read the package"},
        {"a Payload whose bytes fail the package's checksum",
         [&] {
             const fs::path package = Package("Flipped.pkg", Cpio("marked.cpio", Folder("marked", {{"data", marker}})));
             std::string bytes = ReadFile(package);
             const std::size_t at = bytes.find(marker);
             EXPECT_NE(at, std::string::npos);
             bytes[at + 3] = 'X';
             WriteFile(package, bytes);
             return package;
         },
         "cannot read the package"},
        {"a Payload that is no readable archive",
         [&] { return Package("Broken.pkg", brokenPayload("broken.cpio.gz")); },
         "cannot read the Payload"},
        {"a product archive whose second component is broken",
         [&] {
             const fs::path good = Package("good.pkg", Folder("good", {{"good.txt", "good"}}));
             return Product("Half.pkg", {good, Package("worse.pkg", brokenPayload("worse.cpio.gz"))});
         },
         "cannot read the Payload of worse.pkg"},
        {"a truncated pbzx Payload",
         [&] {
             const std::string pbzx = Pbzx(ReadFile(Cpio("cut.cpio", Folder("cutpbzx", {{"data", PatternContent(5000)}}))));
             WriteFile(Fixture("cut.pbzx"), pbzx.substr(0, pbzx.size() - 10));
             return Package("CutPbzx.pkg", Fixture("cut.pbzx"));
         },
         "the Payload is broken"},
        {"a file that is no archive",
         [&] {
             WriteFile(Fixture("notes.txt"), "just text");
             return Fixture("notes.txt");
         },
         "cannot read the package"},
    };
    const auto before = Tree(mWork.Path());
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const fs::path package = c.package();
        const Outcome outcome =
            Tool({PACKAGE_INSTALLER, "-verboseR", "-target", Target().string(), "-pkg", package.string()});
        EXPECT_EQ(outcome.status, 1);
        EXPECT_TRUE(boost::starts_with(outcome.err, "package-installer: " + package.string() + ": ")) << outcome.err;
        EXPECT_THAT(outcome.err, HasSubstr(c.cause));
        EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
        EXPECT_EQ(Tree(mWork.Path()), before);
    }
}

TEST_F(PackageInstallerTest, InterruptedWriteKeepsTheOldFileAndLeavesNoTemporaryFile)
{
    const std::string big(4 << 20, 'b');
    const fs::path package = Package("Big.pkg", Folder("big", {{"big.bin", big}}));
    Put(Target() / "big.bin", "old");
    const auto before = Tree(mWork.Path());
    const std::vector<std::string> command = {PACKAGE_INSTALLER, "-target", Target().string(), "-pkg", package.string()};

    const Outcome cut = Tool(command, 1 << 20);
    EXPECT_EQ(cut.status, 1);
    EXPECT_THAT(cut.err, HasSubstr("cannot write big.bin"));
    EXPECT_EQ(Tree(mWork.Path()), before);

    EXPECT_EQ(Tool(command).status, 0);
    EXPECT_EQ(ReadFile(Target() / "big.bin"), big);
}

TEST_F(PackageInstallerTest, ExecutableReportsProgressAndUsage)
{
    const fs::path package = Package("App.pkg", Folder("app", {{"a.txt", "a"}}));
    const std::string target = Target().string();
    const Outcome verbose = Tool({PACKAGE_INSTALLER, "-verboseR", "-target", target, "-pkg", package.string()});
    EXPECT_EQ(verbose.status, 0);
    EXPECT_EQ(verbose.err, "");
    EXPECT_THAT(verbose.out, HasSubstr("installer:PHASE:Checking the package\n"));
    EXPECT_THAT(verbose.out, HasSubstr("installer:PHASE:Installing App.pkg\n"));
    EXPECT_TRUE(boost::ends_with(verbose.out, "installer:%100\ninstaller:PHASE:The install succeeded\n")) << verbose.out;
    EXPECT_EQ(ReadFile(Target() / "a.txt"), "a");

    struct Case
    {
        std::vector<std::string> arguments;
        int status;
        std::string out;  // expected on stdout for status 0, else on stderr
    };
    const std::vector<Case> cases = {
        {{"-target", target, "-pkg", package.string()}, 0, ""},
        {{"--help"}, 0, "Usage: package-installer [-verboseR] -target DIR -pkg PKG\n"},
        {{"-target", target}, 2, "-target and -pkg are required"},
        {{"-target", target, "-pkg"}, 2, "-pkg needs a value"},
        {{"-verbose", "-target", target, "-pkg", package.string()}, 2, "unknown option -verbose"},
        {{"-target", (mWork / "missing").string(), "-pkg", package.string()}, 1, "cannot be opened as a folder"},
    };
    for (const auto& c : cases)
    {
        std::vector<std::string> argv = {PACKAGE_INSTALLER};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        const Outcome outcome = Tool(argv);
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        EXPECT_EQ(outcome.status, c.status);
        if (c.status == 0)
        {
            EXPECT_EQ(outcome.err, "");
            EXPECT_TRUE(boost::starts_with(outcome.out, c.out)) << outcome.out;
        }
        else
            EXPECT_THAT(outcome.err, HasSubstr(c.out));
    }
}
