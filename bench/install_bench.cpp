// Install benchmark: a release of about 500 MiB (a flat package whose gzip cpio Payload holds
// many files, inside an ISO disk image) taken through the install path, step by step and as a
// whole, against `7zz x` of the image followed by `bsdtar -xf` of the Payload into a fresh folder.
// Every step runs in a process of its own, so that its peak RSS (that of its largest process,
// 7-Zip's included) is its own. Prints medians, ratios and peak RSS; asserts nothing.
//
//   install_bench [--size-mib N] [--files N] [--runs N] [--dir DIR]
// DIR (default: the system's temporary folder) holds the release and every unpacked copy; a tmpfs
// such as /dev/shm takes disk writeback, which swings from run to run, out of the figures.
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

// Files of pseudo-random bytes, spread over 100 folders.
void WriteTree(const fs::path& root, std::uint64_t bytes, int files)
{
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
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

void Install(const fs::path& package, const fs::path& target)
{
    std::ostringstream progress;
    Toravex::PackageInstaller::Request request;
    request.package = package;
    request.target = target;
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

}  // namespace

int main(int argc, char* argv[])
{
    std::uint64_t sizeMiB = 500;
    int files = 8000;
    int runs = 3;
    fs::path base = fs::temp_directory_path();
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string option = argv[i];
        if (option == "--size-mib")
            sizeMiB = std::strtoull(argv[i + 1], nullptr, 10);
        else if (option == "--files")
            files = std::max(1, std::atoi(argv[i + 1]));
        else if (option == "--runs")
            runs = std::max(1, std::atoi(argv[i + 1]));
        else if (option == "--dir")
            base = argv[i + 1];
    }
    const fs::path scripts = fs::path(SOURCE_DIR) / "scripts";
    const fs::path work = base / fs::unique_path("install-bench-%%%%%%");
    fs::create_directories(work);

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
    return 0;
}
