// Download benchmark: DownloaderBackgrounder against `curl -o` + `md5sum` for a 1 GiB file served
// by the development resources service on loopback; a signed download (MD5 and SHA-256 in one
// pass, and the release statement's signature) against `curl -o` + `md5sum` + `sha256sum`; and
// Check::ComputeChecksum against `md5sum` on the same file. Reports medians, their ratios and the
// downloader's peak RSS growth.
//
//   download_bench [--size-mib N] [--runs N] [--dir DIR]
// DIR (default: the system's temporary folder) holds the served file and the downloads; a tmpfs
// such as /dev/shm takes disk writeback, which swings from run to run, out of the figures.
#include "basictools/ReleaseStatement.h"
#include "basictools/signature.h"
#include "download/Downloader.h"
#include "install/Check.h"

#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <boost/filesystem.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <string>
#include <stdexcept>
#include <thread>

#include <unistd.h>
#include <vector>

namespace fs = boost::filesystem;
using Toravex::UpdateManager::DownloaderBackgrounder;
using Clock = std::chrono::steady_clock;

namespace {

// Current resident set size of this process, in KiB.
long RssKiB()
{
    // This reads the Linux proc status file, where a line looks like "VmRSS:   123456 kB". stol
    // skips the spaces after the six-character prefix and stops at " kB". If no such line exists,
    // the function returns -1.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// A xorshift64 generator with a fixed starting state writes the same bytes on every run, one 1 MiB
// block at a time.
void WriteRandomFile(const fs::path& path, std::uint64_t bytes)
{
    std::ofstream out(path.string(), std::ios::binary);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    // The state must be nonzero, because xorshift keeps a zero state at zero forever.
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t written = 0; written < bytes; written += block.size() * 8)
    {
        for (auto& word : block)
        {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            word = x;
        }
        // The last block is cut to the bytes still owed. For 1.5 MiB, the second pass writes min(1
        // MiB, 0.5 MiB).
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(std::min<std::uint64_t>(block.size() * 8, bytes - written)));
    }
}

// The function returns the child's exit status, with its standard output optionally captured. The
// pipe is drained fully before wait, so a child that prints a lot cannot block on a full pipe
// while this process waits for it.
int Run(const std::string& command, const std::vector<std::string>& arguments, std::string* output = nullptr)
{
    Poco::Pipe out;
    Poco::ProcessHandle handle = Poco::Process::launch(command, arguments, nullptr, &out, nullptr);
    Poco::PipeInputStream stream(out);
    std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    if (output)
        *output = text;
    return handle.wait();
}

double Seconds(Clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

// The parameter is taken by value, so sorting does not reorder the caller's samples. {3,1,2} gives
// 2, and {4,1,3,2} gives (2+3)/2 = 2.5.
double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char* argv[])
{
    std::uint64_t sizeMiB = 1024;
    int runs = 5;
    fs::path base = fs::temp_directory_path();
    // Options are read in pairs. An unknown option is skipped with its value, and a trailing
    // option without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string option = argv[i];
        if (option == "--size-mib")
            sizeMiB = std::strtoull(argv[i + 1], nullptr, 10);
        else if (option == "--runs")
            runs = std::atoi(argv[i + 1]);
        else if (option == "--dir")
            base = argv[i + 1];
    }
    // The service is found two folders up from this binary. For build/bench/download_bench, that
    // is build/tools/resources-service/resources-service.
    const fs::path service = fs::path(argv[0]).parent_path().parent_path() / "tools" / "resources-service" / "resources-service";

    const fs::path work = base / fs::unique_path("download-bench-%%%%%%");
    fs::create_directories(work / "files");
    fs::create_directories(work / "releases");
    const fs::path source = work / "files" / "big.dmg";
    const fs::path target = work / "big.dmg";
    std::cout << "creating " << sizeMiB << " MiB in " << work << std::endl;
    WriteRandomFile(source, sizeMiB << 20);
    std::string md5;
    Run("/usr/bin/md5sum", {source.string()}, &md5);
    // md5sum prints the hex digest before the file name, so the first 32 characters are the MD5.
    // For sha256sum, the first 64 are the digest.
    md5 = md5.substr(0, 32);
    std::string sha256;
    Run("/usr/bin/sha256sum", {source.string()}, &sha256);
    sha256 = sha256.substr(0, 64);
    // The maker's statement of the file, signed with a key made for this run.
    const Toravex::signature::KeyPair maker = Toravex::signature::GenerateKeyPair();
    const Toravex::ReleaseStatement release{"BENCH", "1.0", "linux", "big.dmg", std::int64_t(sizeMiB << 20), sha256,
                                            std::string(64, '0'), ""};
    // The signature covers the statement's Text(). The downloader receives both and checks them
    // with the public key only in signed runs.
    const std::string releaseSignature = Toravex::signature::Sign(maker.privatePem, release.Text());

    Poco::Pipe serviceOut;
    Poco::ProcessHandle server = Poco::Process::launch(
        service.string(), {"--releases", (work / "releases").string(), "--files", (work / "files").string(), "--port", "0"},
        nullptr, &serviceOut, nullptr);
    Poco::PipeInputStream serviceStream(serviceOut);
    std::string banner;
    std::getline(serviceStream, banner);
    const std::string url = banner.substr(banner.find("http://")) + "/files/big.dmg";
    std::cout << "serving " << url << " (md5 " << md5 << ")" << std::endl;

    // Sampled while downloads run: the process's own earlier peak (the file generator) would
    // otherwise hide the downloader's growth.
    const long rssBefore = RssKiB();
    // The peak starts at the baseline, so the reported growth cannot be negative.
    long rssPeak = rssBefore;
    std::vector<double> ours;
    std::vector<double> theirs;
    std::vector<double> oursSigned;
    std::vector<double> theirsSigned;
    std::vector<double> checksumOurs;
    std::vector<double> checksumTheirs;
    {
        // One downloader object serves every download in this block. Each job is a fresh
        // StartDownload on it, followed by polling until HasStopped.
        DownloaderBackgrounder downloader("bench");
        const std::function<void(bool)> timeDownloader = [&](bool signedRelease) {
            const auto start = Clock::now();
            DownloaderBackgrounder::Data job;
            job.url = url;
            job.file = target.string();
            job.checksum = md5;
            job.expectedSize = static_cast<std::int64_t>(sizeMiB << 20);
            // The release key is set through a static call, so each job sets it again: the maker's
            // public key for signed jobs, and an empty key for unsigned ones.
            Toravex::UpdateManager::Check::SetReleaseKey(signedRelease ? maker.publicBase64 : "");
            if (signedRelease)
            {
                job.release = release;
                job.signature = releaseSignature;
            }
            downloader.StartDownload(job);
            // RSS is sampled every 5 ms while the job runs, so the peak is the largest sample, not
            // a true maximum.
            while (!downloader.HasStopped())
            {
                rssPeak = std::max(rssPeak, RssKiB());
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (downloader.state != Toravex::UpdateManager::Completed)
                throw std::runtime_error("download did not complete");
            (signedRelease ? oursSigned : ours).push_back(Seconds(Clock::now() - start));
        };
        const std::function<void(bool)> timeCurl = [&](bool signedRelease) {
            const auto start = Clock::now();
            std::string sum;
            // The checks short-circuit: md5sum runs only after curl exits with 0, and its digest
            // must match the one taken at setup.
            if (Run("/usr/bin/curl", {"-s", "-o", target.string(), url}) != 0 ||
                Run("/usr/bin/md5sum", {target.string()}, &sum) != 0 || sum.substr(0, 32) != md5)
                throw std::runtime_error("curl + md5sum failed");
            if (signedRelease &&
                (Run("/usr/bin/sha256sum", {target.string()}, &sum) != 0 || sum.substr(0, 64) != sha256))
                throw std::runtime_error("sha256sum failed");
            (signedRelease ? theirsSigned : theirs).push_back(Seconds(Clock::now() - start));
        };
        // One uncounted round first: the first gigabyte written to a fresh area costs page
        // allocation that later runs do not pay.
        fs::remove(target);
        timeDownloader(false);
        timeCurl(false);
        // The warm-up round's times are dropped, so every median uses only timed runs.
        ours.clear();
        theirs.clear();
        for (int run = 0; run < runs; ++run)
        {
            // Each timed run starts without the previous one's file or its pending writeback,
            // and the contenders take turns going first.
            for (int turn = 0; turn < 4; ++turn)
            {
                fs::remove(target);
                // sync writes out dirty pages left by the previous contender, so its writeback is
                // not charged to the next one.
                sync();
                // The slots are 0 for the unsigned downloader, 1 for the signed downloader, 2 for
                // curl, and 3 for curl with sha256sum. Run 0 goes 0,1,2,3 and run 1 goes 1,2,3,0,
                // so each contender runs once per run and leads in turn.
                const int contender = (turn + run) % 4;
                if (contender < 2)
                    timeDownloader(contender == 1);
                else
                    timeCurl(contender == 3);
            }
            // Each contender ran once in this run, so back() is this run's time for all four.
            std::cout << "run " << run + 1 << ": downloader " << std::fixed << std::setprecision(3) << ours.back()
                      << " s, curl + md5sum " << theirs.back() << " s; signed: downloader " << oursSigned.back()
                      << " s, curl + md5sum + sha256sum " << theirsSigned.back() << " s" << std::endl;
        }
        // The release key is cleared after the last job.
        Toravex::UpdateManager::Check::SetReleaseKey("");
    }

    // The served file, read from the page cache by both, again taking turns.
    for (int run = 0; run < runs; ++run)
    {
        for (int turn = 0; turn < 2; ++turn)
        {
            const auto start = Clock::now();
            std::string sum;
            // On even runs ComputeChecksum goes first, and on odd runs md5sum does.
            if (turn == run % 2)
            {
                sum = Toravex::UpdateManager::Check::ComputeChecksum(source);
                checksumOurs.push_back(Seconds(Clock::now() - start));
            }
            else
            {
                Run("/usr/bin/md5sum", {source.string()}, &sum);
                checksumTheirs.push_back(Seconds(Clock::now() - start));
            }
            // Both results are compared by their first 32 characters with the setup digest. A
            // mismatch aborts the benchmark before anything is reported.
            if (sum.substr(0, 32) != md5)
                throw std::runtime_error("checksums differ");
        }
        std::cout << "run " << run + 1 << ": ComputeChecksum " << std::fixed << std::setprecision(3)
                  << checksumOurs.back() << " s, md5sum " << checksumTheirs.back() << " s" << std::endl;
    }

    // The service is killed and reaped before the work folder with its served file is removed.
    Poco::Process::kill(server);
    server.wait();
    fs::remove_all(work);

    // Throughput is size over median time: 1024 MiB in a median of 2 s prints 512 MiB/s.
    const double mib = static_cast<double>(sizeMiB);
    std::cout << std::fixed << std::setprecision(3) << "\nmedian of " << runs << " runs, " << sizeMiB << " MiB:\n"
              << "  downloader (StartDownload to Completed, MD5 verified): " << Median(ours) << " s ("
              << std::setprecision(0) << mib / Median(ours) << " MiB/s)\n"
              << std::setprecision(3) << "  curl -o + md5sum:                                    " << Median(theirs)
              << " s (" << std::setprecision(0) << mib / Median(theirs) << " MiB/s)\n"
              << std::setprecision(3) << "  ratio downloader / (curl + md5sum): " << Median(ours) / Median(theirs)
              << " (target <= 0.8)\n"
              << "  signed downloader (MD5 + SHA-256 + signature):        " << Median(oursSigned) << " s\n"
              << "  curl -o + md5sum + sha256sum:                         " << Median(theirsSigned) << " s\n"
              << "  ratio signed downloader / (curl + md5sum + sha256sum): "
              << Median(oursSigned) / Median(theirsSigned) << " (target <= 0.8)\n"
              << "  downloader peak RSS growth: " << (rssPeak - rssBefore) / 1024.0 << " MiB (target <= 20)\n"
              << "  ComputeChecksum: " << Median(checksumOurs) << " s, md5sum: " << Median(checksumTheirs)
              << " s, ratio " << Median(checksumOurs) / Median(checksumTheirs) << " (target <= 1.05)\n";
    // RSS growth is printed in MiB, from the KiB that the proc status file gives, divided by 1024.
    return 0;
}
