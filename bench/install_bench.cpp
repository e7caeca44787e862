// Install benchmark, in two parts.
//
// "image": a release of about 500 MiB (a flat package whose gzip cpio Payload holds many files,
// inside an ISO disk image) taken through the install path, step by step and as a whole, against
// `7zz x` of the image followed by `bsdtar -xf` of the Payload into a fresh folder. Every step runs
// in a process of its own, so that its peak RSS (that of its largest process, 7-Zip's included) is
// its own. Prints medians, ratios and peak RSS.
//
// "switch": the cost of installing all or nothing. Version 2 of a package of N files of 10 KiB, of
// each kind (a folder of its own, /opt/demo-product, and shared folders under "/"), installed into
// an empty target and over version 1, three ways side by side: the installer's atomic switch; the
// same installer writing each file straight into place (its plainWrite reference: temporary name,
// rename, no sync); and that plain write followed by one syncfs(), the least that puts an install
// on disk. Prints medians and least times. On a disk, syncfs() also writes what other programs
// left dirty, and freeing the old version's blocks (all three ways free them) can dominate an
// update: take nine runs or more.
//
// Asserts nothing.
//   install_bench [--part image|switch|both] [--size-mib N] [--files N] [--switch-files N]
//                 [--runs N] [--dir DIR]
// DIR (default: the system's temporary folder) holds the releases and every unpacked copy; a tmpfs
// such as /dev/shm takes disk writeback, which swings from run to run, out of the figures, and with
// it every cost of syncing.
#include "Staging.h"
#include "packageinstall/PackageInstaller.h"
#include "platform/DiskImage.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fs = boost::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Files of pseudo-random bytes, spread over 100 folders; each `seed` gives other bytes.
void WriteTree(const fs::path& root, std::uint64_t bytes, int files, std::uint64_t seed = 0)
{
    std::uint64_t x = 0x9E3779B97F4A7C15ull + seed;
    std::vector<std::uint64_t> block;
    for (int i = 0; i < files; ++i)
    {
        const fs::path folder = root / ("folder-" + std::to_string(i % 100));
        fs::create_directories(folder);
        const std::uint64_t size = bytes / static_cast<std::uint64_t>(files);
        block.resize((size + 7) / 8);
        for (auto& word : block)
        {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            word = x;
        }
        std::ofstream out((folder / ("file-" + std::to_string(i))).string(), std::ios::binary);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(size));
    }
}

// Starts `argv` with the given standard input and output (-1: inherited); returns its pid.
pid_t Spawn(const std::vector<std::string>& argv, int in = -1, int out = -1)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0)
        posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    if (out >= 0)
        posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

// Waits for `pid`; throws unless it exited with 0. Its peak RSS in KiB goes to `peakKiB`.
void Wait(pid_t pid, const std::string& what, long& peakKiB)
{
    int status = 0;
    struct rusage usage = {};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(what + " failed");
    peakKiB = std::max(peakKiB, usage.ru_maxrss);
}

// Runs `argv` with its standard output thrown away.
void RunProgram(const std::vector<std::string>& argv)
{
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t pid = Spawn(argv, -1, null);
    close(null);
    long ignored = 0;
    Wait(pid, argv[0], ignored);
}

struct Measure
{
    double seconds = 0;
    long peakKiB = 0;
};

// Runs `step` in a child process: its time, and the peak RSS of the child and of whatever it ran.
Measure InChild(const std::function<void()>& step)
{
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0)
    {
        try
        {
            step();
        }
        catch (const std::exception& error)
        {
            std::cerr << "install_bench: " << error.what() << std::endl;
            _exit(1);
        }
        _exit(0);
    }
    Measure measure;
    Wait(pid, "a step", measure.peakKiB);
    measure.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return measure;
}

// The updater's side, step by step.
void Unpack(const fs::path& image, const fs::path& volume)
{
    if (const int status = Toravex::Platform::AttachDiskImage(image.string(), volume.string()))
        throw std::runtime_error("unpacking the image failed: " + std::to_string(status));
}

// The helper's own staging: one no-follow open, a copy into a private folder while hashing with
// SHA-256. The copy is moved out of its folder, so that the next step finds it after this one.
void HelperCopy(const fs::path& package, const fs::path& staged)
{
    const fs::path staging = staged.parent_path() / "staging";
    fs::create_directories(staging);
    Toravex::Helper::StagedPackage copy;
    const std::string why = Toravex::Helper::StagePackage(package.string(), staging.string(), copy);
    if (!why.empty())
        throw std::runtime_error("the helper's copy failed: " + why);
    fs::rename(copy.Path(), staged);
}

void Install(const fs::path& package, const fs::path& target, bool plainWrite = false)
{
    std::ostringstream progress;
    Toravex::PackageInstaller::Request request;
    request.package = package;
    request.target = target;
    request.plainWrite = plainWrite;
    const auto result = Toravex::PackageInstaller::Install(request, progress);
    if (!result.installed)
        throw std::runtime_error("the install failed: " + result.error);
}

// The reference's second step: the package's Payload streamed from bsdtar into bsdtar.
void ExtractPayload(const fs::path& package, const fs::path& target)
{
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        throw std::runtime_error("no pipe");
    const pid_t reader = Spawn({"bsdtar", "-xOf", package.string(), "Payload"}, -1, pipeFds[1]);
    close(pipeFds[1]);
    const pid_t writer = Spawn({"bsdtar", "-xf", "-", "-C", target.string()}, pipeFds[0]);
    close(pipeFds[0]);
    long ignored = 0;
    Wait(reader, "bsdtar -xOf", ignored);
    Wait(writer, "bsdtar -xf", ignored);
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Row
{
    explicit Row(std::string text) : name(std::move(text)) {}

    std::string name;
    std::vector<double> seconds;
    long peakKiB = 0;

    void Add(const Measure& measure)
    {
        seconds.push_back(measure.seconds);
        peakKiB = std::max(peakKiB, measure.peakKiB);
    }
};

void ImageBench(const fs::path& work, std::uint64_t sizeMiB, int files, int runs)
{
    const fs::path scripts = fs::path(SOURCE_DIR) / "scripts";
    std::cout << "creating a " << sizeMiB << " MiB release of " << files << " files in " << work << std::endl;
    WriteTree(work / "tree", sizeMiB << 20, files);
    const fs::path package = work / "Release.pkg";
    const fs::path image = work / "Release.dmg";
    RunProgram({"bash", (scripts / "make-flat-package.sh").string(), package.string(), (work / "tree").string()});
    RunProgram({"bash", (scripts / "make-disk-image.sh").string(), image.string(), package.string()});
    fs::remove_all(work / "tree");
    std::cout << "package " << fs::file_size(package) / 1048576.0 << " MiB, image " << fs::file_size(image) / 1048576.0
              << " MiB" << std::endl;

    Row unpack{"unpack the image (AttachDiskImage)"};
    Row copy{"the helper's copy (StagePackage)"};
    Row install{"installer: check and write"};
    Row ours{"all together"};
    Row sevenZip{"7zz x of the image"};
    Row bsdtar{"bsdtar -xf of the Payload"};
    Row theirs{"7zz x + bsdtar -xf"};
    const fs::path volume = work / "volume";
    const fs::path staged = work / "staged.pkg";
    const fs::path target = work / "target";
    const auto fresh = [&] {
        for (const auto& path : {volume, staged, target})
            fs::remove_all(path);
        fs::create_directory(target);
    };
    for (int run = 0; run < runs; ++run)
    {
        std::cout << "run " << run + 1 << " of " << runs << std::endl;
        fresh();
        sevenZip.Add(InChild([&] { RunProgram({"7zz", "x", "-y", "-o" + volume.string(), image.string()}); }));
        bsdtar.Add(InChild([&] { ExtractPayload(volume / "Release.pkg", target); }));
        theirs.Add({sevenZip.seconds.back() + bsdtar.seconds.back(), std::max(sevenZip.peakKiB, bsdtar.peakKiB)});

        fresh();
        unpack.Add(InChild([&] { Unpack(image, volume); }));
        copy.Add(InChild([&] { HelperCopy(volume / "Release.pkg", staged); }));
        install.Add(InChild([&] { Install(staged, target); }));

        fresh();
        ours.Add(InChild([&] {
            Unpack(image, volume);
            HelperCopy(volume / "Release.pkg", staged);
            Install(staged, target);
        }));
    }
    fs::remove_all(work);

    const double reference = Median(theirs.seconds);
    std::cout << std::fixed << std::setprecision(2) << "\nmedian of " << runs << " runs; ratio to "
              << theirs.name << "; peak RSS of the step's largest process\n";
    for (const Row* row : {&unpack, &copy, &install, &ours, &sevenZip, &bsdtar, &theirs})
        std::cout << std::left << std::setw(48) << row->name << std::right << std::setw(8) << Median(row->seconds)
                  << " s" << std::setw(8) << Median(row->seconds) / reference << "x" << std::setw(10)
                  << row->peakKiB / 1024.0 << " MiB\n";
    std::cout << "unpack + install alone vs the reference: "
              << (Median(unpack.seconds) + Median(install.seconds)) / reference << "x" << std::endl;
}

void SwitchBench(const fs::path& work, int files, int runs)
{
    const fs::path scripts = fs::path(SOURCE_DIR) / "scripts";
    constexpr std::uint64_t kFileBytes = 10 << 10;
    // One kind of package installed one way, as a first install and as an update.
    struct Way
    {
        std::string name;
        bool plainWrite;
        bool syncAfter;
        Row first{""};
        Row update{""};
    };
    struct Kind
    {
        std::string name;
        std::string location;
        fs::path package[2];  // versions 1 and 2
        Way ways[3] = {{"plain write", true, false}, {"plain write + syncfs", true, true}, {"atomic switch", false, false}};
    };
    Kind kinds[] = {{"own folder", "/opt/demo-product", {}}, {"shared folders", "/", {}}};
    std::cout << "creating versions 1 and 2 of a package of " << files << " files of " << kFileBytes / 1024
              << " KiB, of each kind, in " << work << std::endl;
    for (auto& kind : kinds)
        for (int version = 0; version < 2; ++version)
        {
            // Shared folders: the files lie five names deep under "/", as in usr/share/NAME/.
            const fs::path tree = work / "tree";
            WriteTree(kind.location == "/" ? tree / "usr" / "share" / "demo-product" : tree, kFileBytes * files, files,
                      static_cast<std::uint64_t>(version + 1));
            kind.package[version] = work / (std::to_string(&kind - kinds) + "-" + std::to_string(version + 1) + ".pkg");
            RunProgram({"bash", (scripts / "make-flat-package.sh").string(), kind.package[version].string(),
                        tree.string(), "--install-location", kind.location});
            fs::remove_all(tree);
        }

    const fs::path target = work / "target";
    // Version 2 into an empty target, or over version 1; whatever came before is on disk first.
    const auto install = [&](const Kind& kind, const Way& way, bool update) {
        fs::remove_all(target);
        fs::create_directory(target);
        if (update)
            Install(kind.package[0], target);
        sync();
        return InChild([&] {
            Install(kind.package[1], target, way.plainWrite);
            if (way.syncAfter)
            {
                const int folder = open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (folder < 0 || syncfs(folder) != 0)
                    throw std::runtime_error("syncfs failed");
                close(folder);
            }
        });
    };
    for (int run = 0; run < runs; ++run)
    {
        std::cout << "run " << run + 1 << " of " << runs << std::endl;
        for (auto& kind : kinds)
            for (auto& way : kind.ways)
            {
                way.first.Add(install(kind, way, false));
                way.update.Add(install(kind, way, true));
            }
    }
    fs::remove_all(work);

    // The median, and the least time, which other load on the machine can only make longer.
    const auto least = [](const Row& row) { return *std::min_element(row.seconds.begin(), row.seconds.end()); };
    const auto percent = [](double value, double reference) {
        std::ostringstream text;
        text << std::fixed << std::setprecision(1) << std::showpos << (value / reference - 1) * 100 << " %";
        return text.str();
    };
    std::cout << std::fixed << std::setprecision(3) << "\n" << files << " files of 10 KiB, " << runs
              << " runs; seconds (median, least), and the atomic switch's extra time against each way\n"
              << std::setw(24) << "" << std::left << std::setw(37) << "first install" << "update from version 1\n"
              << std::right;
    for (const auto& kind : kinds)
    {
        std::cout << kind.name << ":\n";
        const Way& atomic = kind.ways[2];
        for (const Way& way : kind.ways)
        {
            std::cout << "  " << std::left << std::setw(22) << way.name << std::right;
            for (const auto part : {&Way::first, &Way::update})
            {
                const Row& row = way.*part;
                const Row& switched = atomic.*part;
                std::cout << std::setw(6) << Median(row.seconds) << std::setw(7) << least(row);
                if (&way != &atomic)
                    std::cout << std::setw(10) << percent(Median(switched.seconds), Median(row.seconds)) << std::setw(9)
                              << percent(least(switched), least(row)) << "   ";
                else
                    std::cout << std::setw(22) << "";
            }
            std::cout << "\n";
        }
    }
    std::cout << std::flush;
}

}  // namespace

int main(int argc, char* argv[])
{
    std::string part = "both";
    std::uint64_t sizeMiB = 500;
    int files = 8000;
    int switchFiles = 1000;
    int runs = 3;
    fs::path base = fs::temp_directory_path();
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string option = argv[i];
        if (option == "--part")
            part = argv[i + 1];
        else if (option == "--size-mib")
            sizeMiB = std::strtoull(argv[i + 1], nullptr, 10);
        else if (option == "--files")
            files = std::max(1, std::atoi(argv[i + 1]));
        else if (option == "--switch-files")
            switchFiles = std::max(1, std::atoi(argv[i + 1]));
        else if (option == "--runs")
            runs = std::max(1, std::atoi(argv[i + 1]));
        else if (option == "--dir")
            base = argv[i + 1];
    }
    if (part == "image" || part == "both")
    {
        const fs::path work = base / fs::unique_path("install-bench-%%%%%%");
        fs::create_directories(work);
        ImageBench(work, sizeMiB, files, runs);
    }
    if (part == "switch" || part == "both")
    {
        const fs::path work = base / fs::unique_path("install-bench-%%%%%%");
        fs::create_directories(work);
        SwitchBench(work, switchFiles, runs);
    }
    return 0;
}
