/*
 * Checks the package installer both in-process, through Install, Recover and TargetFolder, and as
 * the built executable run in a child process. Fixtures come from outside tools (the flat-package
 * script, bsdtar) or are written directly with libarchive and liblzma when they must hold members
 * no file system or tool would produce. Most tests snapshot a folder with Tree before and after a
 * run and compare the maps, so any entry added, changed or removed outside the expected ones,
 * including in outside/ reached through target/linked, shows up as a difference. SetUp runs
 * Recover once, so the installer's state folder is already part of every "before" snapshot.
 */
#include "TargetFolder.h"
#include "packageinstall/PackageInstaller.h"
#include "testsupport/TempDir.h"

#include <archive.h>
#include <archive_entry.h>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem/operations.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

namespace fs = boost::filesystem;
using namespace Toravex::Testing;
using Toravex::PackageInstaller::Install;
using Toravex::PackageInstaller::Recover;
using Toravex::PackageInstaller::Request;
using testing::HasSubstr;

namespace {

// What a child run left: its exit status, or -1 when it did not exit normally, and the text it
// wrote to stdout and stderr.
struct Outcome
{
    int status = -1;
    std::string out;
    std::string err;
};

// Runs a program with `argv`, capturing its output; `fileSizeLimit` (bytes, 0 for none) caps every
// file the program writes, which makes a write fail midway without needing an unwritable folder.
// `environment` holds "NAME=VALUE" settings added to the program's. A program killed by a signal
// has the status -1.
Outcome RunProgram(const std::vector<std::string>& argv, const fs::path& logs, rlim_t fileSizeLimit = 0,
                   const std::vector<std::string>& environment = {})
{
    // Both outputs go to files in `logs` that each run truncates, and are read back after the
    // child ends.
    const fs::path out = logs / "stdout";
    const fs::path err = logs / "stderr";
    // Limits and environment are set in the child alone, before exec, so the test process keeps
    // its own.
    const pid_t child = fork();
    if (child == 0)
    {
        dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDOUT_FILENO);
        dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDERR_FILENO);
        if (fileSizeLimit != 0)
        {
            // Soft and hard limits are both set; SIGXFSZ is ignored so a write past the limit
            // fails with EFBIG instead of the signal killing the child, which would give status -1
            // rather than the installer's own error.
            const rlimit limit{fileSizeLimit, fileSizeLimit};
            setrlimit(RLIMIT_FSIZE, &limit);
            std::signal(SIGXFSZ, SIG_IGN);
        }
        // putenv keeps the pointer it is given; the strings stay alive until exec replaces the
        // process.
        for (const auto& setting : environment)
            putenv(const_cast<char*>(setting.c_str()));
        std::vector<char*> args;
        for (const auto& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        // execvp searches PATH, so "bash" and "bsdtar" resolve as they would in a shell; 127
        // reports an exec that failed, as a shell does.
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    // WIFEXITED is false for a child ended by a signal, which is how the kill-point test tells a
    // kill from an exit.
    waitpid(child, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(out), ReadFile(err)};
}

// Short contents as they are; longer ones as their size and hash, to keep failure messages short.
std::string Shown(const std::string& content)
{
    // Example: a 64-byte content is shown in full, a 5000-byte one as "5000 bytes, hash N";
    // std::hash is stable within one run, and every snapshot compared is taken in the same
    // process.
    if (content.size() <= 64)
        return content;
    return std::to_string(content.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(content));
}

// Every entry under `root`, links not followed: "dir", "link TARGET", "other", or "file MODE CONTENT",
// with " (shared)" after a file that has hard links (unless `linkCounts` is false).
std::map<std::string, std::string> Tree(const fs::path& root, bool linkCounts = true)
{
    std::map<std::string, std::string> tree;
    // The iterator does not descend through links to folders, so target/linked is listed as a link
    // and not walked into.
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it)
    {
        // symlink_status describes a link itself, not what it points to.
        const fs::file_status status = it->symlink_status();
        std::string shown;
        if (status.type() == fs::directory_file)
            shown = "dir";
        else if (status.type() == fs::symlink_file)
            shown = "link " + fs::read_symlink(it->path()).string();
        else if (status.type() == fs::regular_file)
        {
            char mode[8];
            // The mode includes the setuid, setgid and sticky bits, so a setuid file would show as
            // 4755; the first install case relies on this to see setuid dropped.
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.permissions()));
            shown = std::string("file ") + mode + " " + Shown(ReadFile(it->path()));
            // Both names of a hard-linked pair are marked, so a snapshot shows whether a link was
            // kept rather than copied.
            if (linkCounts && fs::hard_link_count(it->path()) > 1)
                shown += " (shared)";
        }
        else
            shown = "other";
        // Keys are paths relative to root, such as "opt/toravex/bin/tool"; the sorted map lets two
        // snapshots compare as plain maps.
        tree[it->path().lexically_relative(root).string()] = shown;
    }
    return tree;
}

void Put(const fs::path& file, const std::string& content, fs::perms mode = fs::perms(0644))
{
    // Parent folders are made as needed, and the mode is set after writing so the result does not
    // depend on the umask.
    fs::create_directories(file.parent_path());
    WriteFile(file, content);
    fs::permissions(file, mode);
}

// One member of an archive that a test writes itself, to hold what no file system could.
struct Member
{
    std::string name;
    char type = 'f';              // 'f' file, 'd' folder, 'l' symbolic link, 'p' pipe
    std::string content;          // a file's data, or a link's target
    std::int64_t sparseSize = 0;  // when set: a sparse file this long, `content` at its start, then a hole
};

// Writes `members` as a gzip-compressed pax tar archive.
void WriteArchive(const fs::path& file, const std::vector<Member>& members)
{
    // The writer is freed on every path out, including each throw below.
    const std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(), archive_write_free);
    archive_write_set_format_pax(writer.get());
    archive_write_add_filter_gzip(writer.get());
    if (archive_write_open_filename(writer.get(), file.c_str()) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(writer.get()));
    for (const auto& member : members)
    {
        const std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname(entry.get(), member.name.c_str());
        // Only folders get 0755; files, links and pipes get 0644.
        archive_entry_set_perm(entry.get(), member.type == 'd' ? 0755 : 0644);
        // at() throws for a type letter outside these four.
        const std::map<char, unsigned> types = {{'f', AE_IFREG}, {'d', AE_IFDIR}, {'l', AE_IFLNK}, {'p', AE_IFIFO}};
        archive_entry_set_filetype(entry.get(), types.at(member.type));
        if (member.type == 'l')
            archive_entry_set_symlink(entry.get(), member.content.c_str());
        if (member.type == 'f')
        {
            // A sparse member declares sparseSize as its size but carries only `content`: one data
            // region at offset 0 of content's length, the rest a hole. Example: {"big", 'f',
            // "data", 1 << 40} declares 1 TiB and holds 4 bytes.
            archive_entry_set_size(entry.get(), member.sparseSize != 0 ? member.sparseSize : std::int64_t(member.content.size()));
            if (member.sparseSize != 0)
                archive_entry_sparse_add_entry(entry.get(), 0, std::int64_t(member.content.size()));
        }
        // Only files carry data; links and pipes get a header alone.
        if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK ||
            (member.type == 'f' && archive_write_data(writer.get(), member.content.data(), member.content.size()) < 0))
            throw std::runtime_error(archive_error_string(writer.get()));
    }
    // Closing flushes the gzip stream, so a failure there is reported too.
    if (archive_write_close(writer.get()) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(writer.get()));
}

// `xz`, a single-block xz stream, with the dictionary size in its LZMA2 filter set to `code`
// (36: 1 GiB): what its decoder must allocate, whatever the data needs.
std::string WithDictionary(std::string xz, unsigned char code)
{
    constexpr std::size_t kBlock = 12;  // the stream header's length
    // The block header's first byte gives its size in 4-byte units minus one: a byte of 2 means a
    // 12-byte header, whose last 4 bytes are its CRC32.
    const std::size_t headerSize = (static_cast<unsigned char>(xz[kBlock]) + 1u) * 4;
    // Flag 0x40 marks a compressed size and 0x80 an uncompressed size, each stored as a
    // variable-length number after the flags byte.
    const auto flags = static_cast<unsigned char>(xz[kBlock + 1]);
    std::size_t at = kBlock + 2;
    // xz numbers use 7 bits per byte with the high bit set on every byte but the last, so skipping
    // reads up to and including the first byte below 0x80.
    const auto skipNumber = [&] {
        while (static_cast<unsigned char>(xz[at++]) & 0x80)
        {
        }
    };
    if (flags & 0x40)
        skipNumber();  // compressed size
    if (flags & 0x80)
        skipNumber();  // uncompressed size
    // After the filter id and its properties size comes the properties of the first filter, for
    // LZMA2 a single byte holding the dictionary size code; the easy encoder used in Pbzx writes
    // LZMA2 as its only filter.
    skipNumber();      // filter id
    skipNumber();      // properties size
    xz[at] = static_cast<char>(code);
    // The CRC32 covers the header bytes before the CRC field and is rewritten so the decoder
    // accepts the changed header and reaches its memory check instead of rejecting the block as
    // corrupt; the loop stores it little-endian.
    const std::uint32_t crc = lzma_crc32(reinterpret_cast<const uint8_t*>(xz.data() + kBlock), headerSize - 4, 0);
    for (int i = 0; i < 4; ++i)
        xz[kBlock + headerSize - 4 + static_cast<std::size_t>(i)] = static_cast<char>((crc >> (8 * i)) & 0xFF);
    return xz;
}

// The payload wrapped as pbzx: its first half in an xz chunk, the rest in a raw chunk. `dictionary`
// (0: as encoded) overrides the xz chunk's dictionary size code.
std::string Pbzx(const std::string& payload, unsigned char dictionary = 0)
{
    // Eight bytes, most significant first: 5 becomes seven zero bytes and then 0x05.
    const auto bigEndian = [](std::uint64_t value) {
        std::string bytes(8, '\0');
        for (int i = 7; i >= 0; --i, value >>= 8)
            bytes[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xFF);
        return bytes;
    };
    // Example: a 5000-byte payload puts bytes 0 to 2499 in the xz chunk and 2500 to 4999 in the
    // raw chunk; an odd size gives the extra byte to the raw chunk.
    const std::string head = payload.substr(0, payload.size() / 2);
    const std::string tail = payload.substr(head.size());
    // lzma_stream_buffer_bound is the largest output possible for this input, so the encoder
    // cannot run out of room; the string is cut to the real size after.
    std::string xz(lzma_stream_buffer_bound(head.size()), '\0');
    std::size_t xzSize = 0;
    if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(head.data()), head.size(),
                                reinterpret_cast<uint8_t*>(xz.data()), &xzSize, xz.size()) != LZMA_OK)
        throw std::runtime_error("xz encoding failed");
    xz.resize(xzSize);
    if (dictionary != 0)
        xz = WithDictionary(xz, dictionary);
    constexpr std::uint64_t kMore = 1u << 24;
    // Layout, every word 8-byte big-endian: "pbzx" and kMore, then the xz chunk as kMore, its
    // length and its bytes, then the raw chunk as 0, its length and the tail uncompressed.
    return "pbzx" + bigEndian(kMore) + bigEndian(kMore) + bigEndian(xz.size()) + xz + bigEndian(0) +
           bigEndian(tail.size()) + tail;
}

class PackageInstallerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // With umask 022, files made by the installer and by the test get the 0644 and 0755 modes
        // the expectations spell out.
        umask(022);
        fs::create_directories(Target());
        Put(Target() / "keep.txt", "kept");
        // outside/ sits beside target/ and no install may change it; the refusal tests snapshot
        // the whole work folder to catch writes there.
        Put(mWork / "outside" / "secret", "secret");
        // target/linked leads out to outside/, so entries that pass through it or replace it show
        // whether the installer follows a link that the target holds.
        fs::create_symlink("../outside", Target() / "linked");
        // The installer's state folder: made by any run, then holding only its lock between runs.
        std::ostringstream notes;
        // The state folder made here belongs to every "before" snapshot; empty notes mean a fresh
        // target needs no rollback.
        ASSERT_TRUE(Recover(Target(), notes).installed);
        ASSERT_EQ(notes.str(), "");
    }

    fs::path Target() const { return mWork / "target"; }
    fs::path Fixture(const std::string& name) const { return mFixtures / name; }

    Outcome Tool(const std::vector<std::string>& argv, rlim_t fileSizeLimit = 0,
                 const std::vector<std::string>& environment = {}) const
    {
        return RunProgram(argv, mLogs.Path(), fileSizeLimit, environment);
    }

    fs::path Archive(const std::string& name, const std::vector<Member>& members) const
    {
        // The archive is written into the fixture folder under `name`, replacing any earlier file
        // of that name.
        WriteArchive(Fixture(name), members);
        return Fixture(name);
    }

    // Runs a tool that builds a fixture; a failure there is a broken test, not a finding.
    void Build(const std::vector<std::string>& argv) const
    {
        const Outcome outcome = Tool(argv);
        ASSERT_EQ(outcome.status, 0) << argv[0] << ": " << outcome.err;
    }

    fs::path Package(const std::string& name, const fs::path& payload, const std::vector<std::string>& options = {}) const
    {
        // MAKE_FLAT_PACKAGE names the script that builds a flat package, run with bash; `payload`
        // is a folder or an already built Payload file such as a cpio archive or a pbzx stream.
        std::vector<std::string> argv = {"bash", MAKE_FLAT_PACKAGE, Fixture(name).string(), payload.string()};
        argv.insert(argv.end(), options.begin(), options.end());
        Build(argv);
        return Fixture(name);
    }

    fs::path Product(const std::string& name, const std::vector<fs::path>& components) const
    {
        // The components are listed in this order; the product case expects them installed in it.
        std::vector<std::string> argv = {"bash", MAKE_FLAT_PACKAGE, "--product", Fixture(name).string()};
        for (const auto& component : components)
            argv.push_back(component.string());
        Build(argv);
        return Fixture(name);
    }

    // A cpio archive of the folder; `options` adds bsdtar's (compression, renames).
    fs::path Cpio(const std::string& name, const fs::path& folder, const std::vector<std::string>& options = {}) const
    {
        // "-C folder ." stores each entry as "./name", which is why the rename patterns match
        // ",^\./x$,".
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
        // Made even when `files` is empty, so Folder("up", {}) gives an empty folder to put links
        // in.
        fs::create_directories(Fixture(name));
        return Fixture(name);
    }

    // Cuts the file to the fraction `keep` of its length.
    static fs::path Truncated(const fs::path& file, double keep)
    {
        // Example: a 20000-byte file with keep 0.6 is cut to 12000 bytes.
        fs::resize_file(file, static_cast<std::uintmax_t>(static_cast<double>(fs::file_size(file)) * keep));
        return file;
    }

    TempDir mWork;  // target/ and outside/: everything an install may touch, or must not
    // Packages and their source folders live here, outside mWork, so building a fixture never
    // changes a snapshot of the work folder.
    TempDir mFixtures;
    // Holds the stdout and stderr files of each child run.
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
        // Substrings expected in the install's output; when there are none the output must be
        // empty.
        std::vector<std::string> notes;
    };
    const std::vector<Case> cases = {
        {"component package under its install-location, setuid dropped, pipe skipped, scripts noted",
         [&] {
             const fs::path payload = Folder("app", {{"bin/tool", "tool"}, {"doc/readme", "hello"}});
             // 04755 sets setuid; the expected "file 0755 tool" shows that the installer drops
             // that bit.
             fs::permissions(payload / "bin" / "tool", fs::perms(04755));
             fs::create_symlink("tool", payload / "bin" / "alias");
             // Expected as two names marked shared, so the hard link survives the install.
             fs::create_hard_link(payload / "doc" / "readme", payload / "doc" / "copy");
             // A pipe is not installed; the note names it by its path under the install-location.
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
             // zeta and alpha both put order.txt at the target's root; alpha comes last, so the
             // content "alpha" shows the order is kept, and zeta.txt shows zeta was installed too.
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
             fs::create_hard_link(release / "app" / "run", release / "app" / "again");
             // -cJ writes an xz-compressed tar whose members start at "app", so they land as app/
             // under the target.
             Build({"bsdtar", "-cJf", Fixture("release.tar.xz").string(), "-C", release.string(), "app"});
             return Fixture("release.tar.xz");
         },
         {{"app", "dir"}, {"app/run", "file 0755 run (shared)"}, {"app/again", "file 0755 run (shared)"}, {"app/start", "link ../app/run"}},
         {}},
        {"pbzx Payload, with a hard link whose data cpio keeps with the last name",
         [&] {
             const fs::path wrapped = Folder("wrapped", {{"lib/data", PatternContent(5000)}});
             fs::create_hard_link(wrapped / "lib" / "data", wrapped / "lib" / "copy");
             // The uncompressed cpio wrapped as pbzx becomes the package's Payload file.
             WriteFile(Fixture("Payload.pbzx"), Pbzx(ReadFile(Cpio("plain.cpio", wrapped))));
             return Package("Wrapped.pkg", Fixture("Payload.pbzx"));
         },
         {{"lib", "dir"},
          {"lib/data", "file 0644 " + Shown(PatternContent(5000)) + " (shared)"},
          {"lib/copy", "file 0644 " + Shown(PatternContent(5000)) + " (shared)"}},
         {}},
        {"a pipe whose name holds a line break: skipped, and noted on one line",
         [&] { return Archive("forged.tar.gz", {{"pipe\ninstaller:PHASE:Forged", 'p', ""}, {"plain.txt", 'f', "plain"}}); },
         {{"plain.txt", "file 0644 plain"}},
         {"installer: skipped pipe\\x0ainstaller:PHASE:Forged: device nodes"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh target, with SetUp run again, Recover included.
        fs::remove_all(Target());
        SetUp();
        // Taken before the package is built; fixtures live outside the target, so only the install
        // itself changes it.
        const auto before = Tree(Target());
        const fs::path package = c.package();
        std::ostringstream out;
        Request request;
        request.package = package;
        request.target = Target();
        const auto result = Install(request, out);
        ASSERT_TRUE(result.installed) << result.error;
        EXPECT_EQ(result.error, "");
        // insert keeps keys already present, so `added` only adds paths beside keep.txt, linked
        // and the state folder.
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
    // A long run of one letter, so find locates the file's data inside the package bytes without a
    // false match.
    const std::string marker(64, 'M');
    const auto brokenPayload = [&](const std::string& name) {
        // 20000 bytes in a gzip cpio cut to half its length, so the compressed stream ends early.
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
             // -s renames ./x to ../outside/evil, and -P keeps the ".." that bsdtar would
             // otherwise strip.
             return Package("DotDot.pkg", Cpio("dotdot.cpio", folder, {"-P", "-s", ",^\\./x$,../outside/evil,"}));
         },
         "climbs out"},
        {"an absolute entry",
         [&] {
             const fs::path folder = Folder("absolute", {{"x", "evil"}});
             // The real path of outside/evil, so a write that got through would show up in the
             // snapshot.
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
             // No "..": linked/evil leads out only through the link that the target holds.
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
             // The marker's bytes are found verbatim in the package; changing one of them keeps
             // the structure intact while the Payload no longer matches its checksum.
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
             // Dropping the last 10 bytes leaves the raw chunk shorter than its declared length.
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
    // Taken once before all cases, so every refusal must leave target/ and outside/ exactly as
    // they were, also after the earlier cases.
    const auto before = Tree(mWork.Path());
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const fs::path package = c.package();
        const Outcome outcome =
            Tool({PACKAGE_INSTALLER, "-verboseR", "-target", Target().string(), "-pkg", package.string()});
        EXPECT_EQ(outcome.status, 1);
        // main prints the package path first, then the cause.
        EXPECT_TRUE(boost::starts_with(outcome.err, "package-installer: " + package.string() + ": ")) << outcome.err;
        EXPECT_THAT(outcome.err, HasSubstr(c.cause));
        EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
        EXPECT_EQ(Tree(mWork.Path()), before);
    }
}

TEST_F(PackageInstallerTest, InterruptedWriteKeepsEveryOldFileAndLeavesNoTemporaryFile)
{
    // The big file comes last, after two files that a plain write would have replaced already.
    const std::string big(4 << 20, 'b');
    const fs::path files = Folder("big", {{"a.txt", "new a"}, {"b.txt", "new b"}, {"big.bin", big}});
    // Named one by one so the cpio holds them in this order, with big.bin last.
    Build({"bsdtar", "-cf", Fixture("big.cpio").string(), "--format", "odc", "--gzip", "-C", files.string(), "a.txt", "b.txt",
           "big.bin"});
    const fs::path package = Package("Big.pkg", Fixture("big.cpio"));
    // a.txt and big.bin exist with old content and b.txt does not, so a failed run must also leave
    // no new b.txt.
    Put(Target() / "a.txt", "old a");
    Put(Target() / "big.bin", "old");
    const auto before = Tree(mWork.Path());
    const std::vector<std::string> command = {PACKAGE_INSTALLER, "-target", Target().string(), "-pkg", package.string()};

    // A 1 MiB cap on each file makes writing the 4 MiB big.bin fail after a.txt and b.txt were
    // already handled.
    const Outcome cut = Tool(command, 1 << 20);
    EXPECT_EQ(cut.status, 1);
    EXPECT_THAT(cut.err, HasSubstr("cannot write big.bin"));
    // An unchanged work folder means a.txt still holds "old a", there is no b.txt, and no
    // temporary file remains.
    EXPECT_EQ(Tree(mWork.Path()), before);

    // The same command without the cap succeeds, so the failed run left the target installable.
    EXPECT_EQ(Tool(command).status, 0);
    EXPECT_EQ(ReadFile(Target() / "a.txt"), "new a");
    EXPECT_EQ(ReadFile(Target() / "big.bin"), big);
}

TEST_F(PackageInstallerTest, RefusesPackagesOverTheLimitsBeforeWritingAnything)
{
    std::string deep;
    // 64 folders named "d", then the file x.
    for (int i = 0; i < 64; ++i)
        deep += "d/";
    std::string longPath;
    // 17 names of 250 bytes each, every one under the 255-byte name limit, for a path of 17 × 251
    // + 1 = 4268 bytes, over 4095.
    for (int i = 0; i < 17; ++i)
        longPath += std::string(250, 'p') + "/";
    std::string longLink;
    // 2500 × "a/" makes a 5000-byte link target.
    for (int i = 0; i < 2500; ++i)
        longLink += "a/";
    struct Case
    {
        std::string name;
        std::function<fs::path()> package;
        std::vector<std::string> options;
        std::string cause;
    };
    const std::vector<Case> cases = {
        {"a sparse member that declares 1 TiB",
         [&] { return Archive("sparse.tar.gz", {{"small", 'f', "a"}, {"big", 'f', "data", std::int64_t(1) << 40}}); },
         {},
         "more than the size limit of 8589934592 bytes"},
        {"files that declare more than the free space",
         [&] { return Archive("huge.tar.gz", {{"big", 'f', "data", std::int64_t(1) << 50}}); },
         {"-size-limit", std::to_string(std::uint64_t(1) << 60)},
         "bytes free"},
        {"a Payload that stages more than the limit: 4 MiB of zeros in a small package",
         [&] {
             // The Payload file is 4 MiB of zeros, packed into a xar with gzip next to a minimal
             // PackageInfo; the size check below proves the package itself is small, so the 1 MiB
             // limit can only trip on what staging writes.
             const fs::path component = Folder("zeros", {{"Payload", std::string(4 << 20, '\0')}});
             WriteFile(component / "PackageInfo", "<pkg-info install-location=\"/\"/>");
             Build({"bsdtar", "--format", "xar", "--options", "xar:compression=gzip", "-cf", Fixture("Zeros.pkg").string(), "-C",
                    component.string(), "PackageInfo", "Payload"});
             EXPECT_LT(fs::file_size(Fixture("Zeros.pkg")), 64u << 10);
             return Fixture("Zeros.pkg");
         },
         {"-size-limit", std::to_string(1 << 20)},
         "cannot stage the Payload"},
        {"a pbzx chunk whose decoder asks for 1 GiB",
         [&] {
             // Code 36 asks for a 1 GiB dictionary, while the one tiny file inside needs almost
             // nothing.
             WriteFile(Fixture("greedy.pbzx"), Pbzx(ReadFile(Cpio("greedy.cpio", Folder("greedy", {{"g", "g"}}))), 36));
             return Package("Greedy.pkg", Fixture("greedy.pbzx"));
         },
         {},
         "needs more than 256 MiB to decode"},
        {"a path 65 folders deep", [&] { return Archive("deep.tar.gz", {{deep + "x", 'f', "x"}}); }, {}, "deeper than 64 folders"},
        {"a name longer than 255 bytes",
         [&] { return Archive("name.tar.gz", {{std::string(256, 'n'), 'f', "x"}}); },
         {},
         "name longer than 255 bytes"},
        {"a path longer than 4095 bytes", [&] { return Archive("long.tar.gz", {{longPath + "x", 'f', "x"}}); }, {}, "path longer than 4095 bytes"},
        {"200,001 entries",
         [&] {
             std::vector<Member> members;
             // i runs from 0 to 200000, giving 200001 folder entries, one more than the limit.
             for (int i = 0; i <= 200'000; ++i)
                 members.push_back({"e" + std::to_string(i), 'd', ""});
             return Archive("many.tar.gz", members);
         },
         {},
         "more than 200000 entries"},
        {"a link target of 5,000 bytes after a file",
         [&] { return Archive("link.tar.gz", {{"keep.txt", 'f', "replaced"}, {"link", 'l', longLink}}); },
         {},
         "target longer than 4095 bytes"},
        {"a file where an earlier entry needs a folder",
         [&] { return Archive("under.tar.gz", {{"dir/inner", 'f', "x"}, {"dir", 'f', "y"}}); },
         {},
         "puts dir/inner under a file or link of its own"},
        {"a name that the installer keeps for its own files",
         [&] { return Archive("own.tar.gz", {{"app/.pkg-install-0123456789abcdef/x", 'f', "x"}}); },
         {},
         "a name that the installer keeps for its own files"},
        {"a file in the installer's state folder",
         [&] { return Archive("state.tar.gz", {{"var/lib/toravex-updater/journal", 'f', "made\tkeep.txt\n"}}); },
         {},
         "into the installer's own state folder"},
        {"a name with a terminal's escape codes",
         [&] { return Archive("escape.tar.gz", {{"../\x1b]0;owned\x07", 'f', "x"}}); },
         {},
         "holds ../\\x1b]0;owned\\x07, which climbs out"},
    };
    const auto before = Tree(mWork.Path());
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const fs::path package = c.package();
        std::vector<std::string> argv = {PACKAGE_INSTALLER};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.insert(argv.end(), {"-target", Target().string(), "-pkg", package.string()});
        // A cap on written files keeps a fault from filling the disk.
        const Outcome outcome = Tool(argv, 64 << 20);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_TRUE(boost::starts_with(outcome.err, "package-installer: " + package.string() + ": ")) << outcome.err;
        EXPECT_THAT(outcome.err, HasSubstr(c.cause));
        EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
        EXPECT_EQ(Tree(mWork.Path()), before);
    }
}

TEST_F(PackageInstallerTest, WritesTheHolesOfSparseMembersAsHoles)
{
    // 256 MiB.
    constexpr std::int64_t kSize = std::int64_t(256) << 20;
    const fs::path package = Archive("sparse.tar.gz", {{"sparse.img", 'f', "head", kSize}});
    // The cap lets a file of the full length be written, so only the block count below can tell a
    // file with holes from one written out.
    const Outcome outcome = Tool({PACKAGE_INSTALLER, "-target", Target().string(), "-pkg", package.string()}, kSize + 1);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    struct stat status{};
    ASSERT_EQ(stat((Target() / "sparse.img").c_str(), &status), 0);
    EXPECT_EQ(status.st_size, kSize);
    // st_blocks counts 512-byte units; under 1 MiB allocated means the hole stayed a hole.
    EXPECT_LT(status.st_blocks * 512, 1 << 20);
    std::ifstream in((Target() / "sparse.img").c_str(), std::ios::binary);
    std::string head(8, 'x');
    in.read(head.data(), 8);
    // "head" and then zeros read from the hole.
    EXPECT_EQ(head, std::string("head") + std::string(4, '\0'));
}

TEST_F(PackageInstallerTest, CopiesAReleaseFromAnotherFileSystem)
{
    TempDir mountPoint;
    // Mounting needs root; otherwise, or when the mount fails, the test is skipped.
    if (geteuid() != 0 || mount("tmpfs", mountPoint.Path().c_str(), "tmpfs", 0, "size=8m") != 0)
        GTEST_SKIP() << "a tmpfs can be mounted only by root";
    // The destructor detaches the tmpfs at the end, also after a failed check; declared after
    // mountPoint, it runs before the folder is removed, and its reference stays valid until then.
    struct Unmount
    {
        const fs::path& path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{mountPoint.Path()};
    const fs::path release = mountPoint / "release.tar.gz";
    // The release is copied onto the tmpfs, so the package sits on a different file system from
    // the target.
    WriteFile(release, ReadFile(Archive("release.tar.gz", {{"app/run", 'f', "run"}})));

    const Outcome outcome = Tool({PACKAGE_INSTALLER, "-target", Target().string(), "-pkg", release.string()});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(ReadFile(Target() / "app" / "run"), "run");
}

TEST_F(PackageInstallerTest, KilledInstallLeavesOneVersionAndTheNextStartRollsBack)
{
    // Version 1 or 2 of a package of 20 files and a link. Every file changes between them; version
    // 2 also changes a mode and the link's target and adds a folder with a file. A shared package
    // spreads its files over three folders under "/"; the other has /opt/demo-product to itself.
    const auto version = [&](bool shared, int number) {
        // The shared package spreads over three folders; the other has the single prefix "", so
        // all lands right under its install-location.
        const std::vector<std::string> folders = shared ? std::vector<std::string>{"usr/bin/", "usr/share/demo/", "etc/demo/"}
                                                        : std::vector<std::string>{""};
        std::map<std::string, std::string> files;
        for (int i = 1; i <= 20; ++i)
        {
            // Example with three folders: f1 goes to usr/share/demo/f1, f2 to etc/demo/f2, f3 to
            // usr/bin/f3.
            const std::string path = folders[static_cast<std::size_t>(i) % folders.size()] + "f" + std::to_string(i);
            // The content names version and path, so every file differs between the versions.
            files[path] = "version " + std::to_string(number) + " of " + path;
        }
        if (number == 2)
            files[folders[0] + "new/added"] = "added";
        const std::string name = std::string(shared ? "shared" : "own") + std::to_string(number);
        const fs::path folder = Folder(name, files);
        // folders[1 % size] is f1's folder; f1 goes from 0644 to 0755, and the link beside it
        // turns from f1 to f2.
        fs::permissions(folder / (folders[1 % folders.size()] + "f1"), fs::perms(number == 1 ? 0644 : 0755));
        fs::create_symlink(number == 1 ? "f1" : "f2", folder / (folders[1 % folders.size()] + "link"));
        return Package(name + ".pkg", folder, {"--install-location", shared ? "/" : "/opt/demo-product"});
    };
    // Indexed [shared][version - 1], the bool serving as 0 or 1.
    const fs::path packages[2][2] = {{version(false, 1), version(false, 2)}, {version(true, 1), version(true, 2)}};
    const auto install = [&](const fs::path& package, const std::vector<std::string>& environment = {}) {
        return Tool({PACKAGE_INSTALLER, "-target", Target().string(), "-pkg", package.string()}, 0, environment);
    };
    const auto freshVersion1 = [&](bool shared) {
        fs::remove_all(Target());
        SetUp();
        ASSERT_EQ(install(packages[shared][0]).status, 0);
    };
    std::map<std::string, std::string> trees[2][2];  // [shared][version - 1]
    // The reference trees come from real installs, checked to differ so a rollback can be told
    // from an upgrade.
    for (const bool shared : {false, true})
    {
        freshVersion1(shared);
        trees[shared][0] = Tree(Target());
        ASSERT_EQ(install(packages[shared][1]).status, 0);
        trees[shared][1] = Tree(Target());
        ASSERT_NE(trees[shared][0], trees[shared][1]);
    }
    // Keeps only the own package's folder and drops the shared marks, since the killed tree is
    // read without link counts; names, modes and contents are compared. The shared package has
    // nothing there, which is why its cases check 0.
    const auto folderOf = [](const std::map<std::string, std::string>& tree) {
        std::map<std::string, std::string> folder;
        for (const auto& [path, shown] : tree)
            if (boost::starts_with(path, "opt/demo-product/"))
                folder[path] = boost::replace_all_copy(shown, " (shared)", "");
        return folder;
    };

    struct Case
    {
        bool shared;
        std::string killAt;
        int untouched;  // own folder: the version it holds right after the kill (0: not checked)
        int recovered;  // the version the target holds after the next start
    };
    // 22 entries are put in place: 21 files and the link.
    const std::vector<Case> cases = {
        {false, "file:1", 1, 1},    {false, "file:11", 1, 1},  {false, "file:22", 1, 1}, {false, "exchange:1", 1, 1},
        {false, "journal:1", 2, 1}, {false, "cleanup:1", 2, 2}, {true, "file:1", 0, 1},  {true, "file:11", 0, 1},
        {true, "file:22", 0, 1},    {true, "journal:1", 0, 1},  {true, "cleanup:1", 0, 2},
    };
    // For the own folder, kills at file and exchange points leave version 1 in place; after
    // journal:1 the folder holds version 2 yet recovery rolls back to 1; after cleanup:1 recovery
    // finishes and keeps 2.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.shared ? "shared folders, " : "own folder, ") + "killed at " + c.killAt);
        freshVersion1(c.shared);
        // main reads the kill point from TORAVEX_INSTALLER_KILL_AT.
        const Outcome killed = install(packages[c.shared][1], {"TORAVEX_INSTALLER_KILL_AT=" + c.killAt});
        // -1 means the child ended by a signal; a normal exit would mean the kill point was never
        // reached.
        ASSERT_EQ(killed.status, -1) << "not killed: " << killed.err;
        if (c.untouched != 0)
        {
            EXPECT_EQ(folderOf(Tree(Target(), false)), folderOf(trees[c.shared][c.untouched - 1]));
        }

        // Run as the executable, whose output must name which way it went.
        const Outcome recovered = Tool({PACKAGE_INSTALLER, "-recover", "-target", Target().string()});
        EXPECT_EQ(recovered.status, 0) << recovered.err;
        EXPECT_THAT(recovered.out, HasSubstr(c.recovered == 1 ? "rolled back" : "finished the cleanup"));
        // The full tree, link counts included, must match the reference of that version.
        EXPECT_EQ(Tree(Target()), trees[c.shared][c.recovered - 1]);

        // After recovery, installing version 2 must give the same tree as a clean upgrade.
        EXPECT_EQ(install(packages[c.shared][1]).status, 0);
        EXPECT_EQ(Tree(Target()), trees[c.shared][1]);
    }

    // Without a recovery of its own, the next install rolls back before it does anything else.
    freshVersion1(true);
    ASSERT_EQ(install(packages[true][1], {"TORAVEX_INSTALLER_KILL_AT=file:11"}).status, -1);
    const Outcome next = Tool({PACKAGE_INSTALLER, "-verboseR", "-target", Target().string(), "-pkg", packages[true][1].string()});
    EXPECT_EQ(next.status, 0) << next.err;
    // The rollback note comes first, before any progress line, so the rollback happens before the
    // install does anything else.
    EXPECT_TRUE(boost::starts_with(next.out, "installer: rolled back an unfinished installation\n")) << next.out;
    EXPECT_EQ(Tree(Target()), trees[true][1]);
}

TEST_F(PackageInstallerTest, TargetFolderWritesWhereThePathLeadsAfterItMovesOrRemovesAFolder)
{
    // The target keeps the folder that its last walk reached; after it moves or removes a folder, a
    // path must lead to the folder now there, never to the old one.
    using Toravex::PackageInstaller::RelativePath;
    using Toravex::PackageInstaller::TargetFolder;
    const RelativePath folder = {"a", "b"};
    struct Case
    {
        std::string name;
        std::function<void(TargetFolder&)> change;
        std::map<std::string, std::string> expected;  // under a/
    };
    const std::vector<Case> cases = {
        {"renamed", [&](TargetFolder& target) { target.Rename(folder, {"a", "c"}, 0); },
         {{"b", "dir"}, {"b/new", "file 0644 new"}, {"c", "dir"}, {"c/old", "file 0644 old"}}},
        {"exchanged",
         [&](TargetFolder& target) {
             // a/s is made empty, so after the swap a/b is empty and a/s holds old.
             target.MakeDirectory({"a", "s"}, 0755);
             target.Rename({"a", "s"}, folder, RENAME_EXCHANGE);
         },
         {{"b", "dir"}, {"b/new", "file 0644 new"}, {"s", "dir"}, {"s/old", "file 0644 old"}}},
        {"removed with what it holds", [&](TargetFolder& target) { target.RemoveTree(folder); },
         {{"b", "dir"}, {"b/new", "file 0644 new"}}},
        {"emptied and removed",
         [&](TargetFolder& target) {
             target.RemoveFile(Toravex::PackageInstaller::Child(folder, "old"));
             ASSERT_TRUE(target.RemoveEmptyFolder(folder));
         },
         {{"b", "dir"}, {"b/new", "file 0644 new"}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Rebuilt for each case, beside target/ and untouched by the installer's state.
        const fs::path root = mWork / "folders";
        fs::remove_all(root);
        Put(root / "a" / "b" / "old", "old");
        TargetFolder target(root);
        // The probe makes the target walk to a/b before the change.
        ASSERT_EQ(target.Probe({"a", "b", "old"}), Toravex::PackageInstaller::NodeKind::Other);
        c.change(target);
        // The new file must land in the folder that a/b names now: the expectations show "new"
        // under b and "old" wherever the change left it.
        auto file = target.CreateFile({"a", "b", "new"}, 0644);
        file.Write(0, "new", 3);
        file.Commit(3);
        EXPECT_EQ(Tree(root / "a"), c.expected);
    }
}

TEST_F(PackageInstallerTest, ExecutableReportsProgressAndUsage)
{
    const fs::path package = Package("App.pkg", Folder("app", {{"a.txt", "a"}}));
    const std::string target = Target().string();
    // A verbose run reports its phases, ends with 100 percent and the success line, and writes
    // nothing to stderr.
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
        {{"-recover", "-target", target}, 0, ""},
        {{"--help"}, 0, "Usage: package-installer [-verboseR] [-size-limit BYTES] -target DIR -pkg PKG\n"},
        {{"-recover", "-target", target, "-pkg", package.string()}, 2, "-recover takes -target alone"},
        {{"-size-limit", "-1", "-target", target, "-pkg", package.string()}, 2, "-size-limit needs a positive number"},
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
        // Success checks the start of stdout; failure checks stderr for the message.
        if (c.status == 0)
        {
            EXPECT_EQ(outcome.err, "");
            EXPECT_TRUE(boost::starts_with(outcome.out, c.out)) << outcome.out;
        }
        else
            EXPECT_THAT(outcome.err, HasSubstr(c.out));
    }
}
