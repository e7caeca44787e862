// Delta benchmark: a product image of about 200 MiB holding many files (a flat package whose
// Payload is uncompressed, or gzip --rsyncable, on an ISO disk image), and its next version with
// one 1 MiB file changed and one 1 MiB file added. Both are published with publish-release's
// library and served by nginx on loopback with a rate limit; the next version is downloaded
// whole, then as a delta against the first version's zchunk form, both verified with a signed
// statement. Reports the bytes nginx sent for each, as a share of the image, both times to the
// verdict, and how long the zchunk form of the whole download took after its verdict.
//
//   delta_bench [--payload none|rsyncable] [--files N] [--rate BYTES_PER_SECOND] [--dir DIR]
// Defaults: none, 200 files of 1 MiB, 10000000 bytes a second, the system's temporary folder.
#include "basictools/signature.h"
#include "download/Downloader.h"
#include "install/Check.h"
#include "releasepublishing/Publish.h"
#include "testsupport/StaticWebServer.h"
#include "testsupport/TempDir.h"

#include <Poco/Process.h>
#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = boost::filesystem;
using Toravex::UpdateManager::DownloaderBackgrounder;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kFileBytes = 1 << 20;

void WriteRandomFile(const fs::path& path, std::uint64_t seed)
{
    std::mt19937_64 random(seed);
    std::vector<std::uint64_t> words(kFileBytes / 8);
    for (auto& word : words)
        word = random();
    std::ofstream out(path.string(), std::ios::binary);
    out.write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(kFileBytes));
}

void Run(const std::string& program, const std::vector<std::string>& arguments)
{
    Poco::ProcessHandle handle = Poco::Process::launch(program, arguments);
    if (handle.wait() != 0)
        throw std::runtime_error(program + " failed");
}

// The product's files, the package and the image for one version.
fs::path MakeImage(const fs::path& dir, const std::string& version, int files, int changed, bool added,
                   const std::string& payload)
{
    const fs::path product = dir / ("product-" + version);
    fs::create_directories(product / "Demo.app" / "Contents" / "Resources");
    for (int i = 0; i < files + (added ? 1 : 0); ++i)
        WriteRandomFile(product / "Demo.app" / "Contents" / "Resources" / ("data" + std::to_string(i) + ".bin"),
                        static_cast<std::uint64_t>(i) + (i == changed ? 1000003 : 0));
    // A reproducible build: the same time stamps on every file of every version.
    Run("find", {product.string(), "-exec", "touch", "-h", "-d", "@1700000000", "{}", "+"});
    const fs::path package = dir / ("Demo-" + version + ".pkg");
    Run("bash", {std::string(TORAVEX_SOURCE_DIR) + "/scripts/make-flat-package.sh", package.string(), product.string(),
                 "--install-location", "/Applications", "--payload-compression", payload});
    const fs::path image = dir / ("Demo_" + version + ".dmg");
    Run("bash", {std::string(TORAVEX_SOURCE_DIR) + "/scripts/make-disk-image.sh", image.string(), package.string()});
    fs::remove_all(product);
    return image;
}

double Seconds(Clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

}  // namespace

int main(int argc, char* argv[])
{
    std::string payload = "none";
    int files = 200;
    std::int64_t rate = 10 * 1000 * 1000;
    fs::path base = fs::temp_directory_path();
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string option = argv[i];
        if (option == "--payload")
            payload = argv[i + 1];
        else if (option == "--files")
            files = std::stoi(argv[i + 1]);
        else if (option == "--rate")
            rate = std::stoll(argv[i + 1]);
        else if (option == "--dir")
            base = argv[i + 1];
        else
        {
            std::cerr << "usage: delta_bench [--payload none|rsyncable] [--files N] [--rate BYTES_PER_SECOND] [--dir DIR]\n";
            return 2;
        }
    }

    try
    {
        const fs::path dir = base / fs::unique_path("delta-bench-%%%%%%");
        fs::create_directories(dir);
        struct Cleanup
        {
            fs::path dir;
            ~Cleanup() { fs::remove_all(dir); }
        } cleanup{dir};

        const auto maker = Toravex::signature::GenerateKeyPair();
        Toravex::UpdateManager::Check::SetReleaseKey(maker.publicBase64);
        const auto publish = [&](const std::string& version, const fs::path& image) {
            Toravex::Publishing::Release release;
            release.sku = "DEMO";
            release.name = "Demo";
            release.version = version;
            release.platform = "linux";
            release.privatePem = maker.privatePem;
            release.file = image;
            release.out = dir / "feed";
            const auto start = Clock::now();
            Toravex::Publishing::Publish(release);
            return Seconds(Clock::now() - start);
        };
        std::cout << "Making two images of " << files << " files of 1 MiB, Payload " << payload << "...\n";
        publish("1.0", MakeImage(dir, "1.0", files, -1, false, payload));
        const fs::path next = MakeImage(dir, "1.1", files, files / 2, true, payload);
        const double publishSeconds = publish("1.1", next);
        const std::int64_t imageBytes = static_cast<std::int64_t>(fs::file_size(next));
        const std::int64_t zchunkBytes = static_cast<std::int64_t>(fs::file_size(dir / "feed" / "files" / "Demo_1.1.dmg.zck"));
        const fs::path seed = dir / "seeds" / "DEMO.zck";
        fs::create_directories(seed.parent_path());
        fs::copy_file(dir / "feed" / "files" / "Demo_1.0.dmg.zck", seed);

        // The job as the update manager makes it from the published answer.
        DownloaderBackgrounder::Data job;
        Toravex::Testing::StaticWebServer server({dir / "feed", rate, 64});
        job.url = server.Url("/files/Demo_1.1.dmg");
        job.file = (dir / "downloads" / "Demo_1.1.dmg").string();
        job.expectedSize = imageBytes;
        fs::create_directories(dir / "downloads");
        boost::property_tree::ptree answer;
        boost::property_tree::read_json((dir / "feed" / Toravex::Publishing::AnswerPath("DEMO", "linux")).string(),
                                        answer);
        const auto member = [&](const std::string& name) {
            return answer.get_child("resources").front().second.get<std::string>(name);
        };
        job.checksum = member("checksum");
        job.release = {"DEMO", "1.1", "linux", "Demo_1.1.dmg", 0, member("sha256"), member("package_sha256"),
                       member("zchunk_header_sha256")};
        job.signature = member("signature");

        // Seconds until the verdict; `after`: until the downloader's jobs ended, the zchunk form
        // made from a whole download among them.
        const auto download = [&](bool delta, std::int64_t& sent, double& after) {
            fs::remove(job.file);
            fs::remove(DownloaderBackgrounder::DeltaCandidate(job.file));
            DownloaderBackgrounder::Data data = job;
            data.zchunkUrl = server.Url("/files/Demo_1.1.dmg.zck");
            data.zchunkHeaderSha256 = member("zchunk_header_sha256");
            // A first update has no seed yet: a whole download, which makes the next seed.
            data.seed = delta ? seed.string() : (dir / "seeds" / "none.zck").string();
            const std::int64_t before = server.BytesSent(".dmg") + server.BytesSent(".zck");
            double seconds = 0;
            const auto start = Clock::now();
            {
                DownloaderBackgrounder downloader("Demo");
                downloader.StartDownload(data);
                while (!downloader.HasStopped())
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                seconds = Seconds(Clock::now() - start);
                if (downloader.state != Toravex::UpdateManager::Completed)
                    throw std::runtime_error(std::string(delta ? "delta" : "whole") + " download failed");
            }
            after = Seconds(Clock::now() - start) - seconds;
            if (!fs::exists(DownloaderBackgrounder::DeltaCandidate(job.file)))
                throw std::runtime_error("no zchunk form was left for the next seed");
            std::this_thread::sleep_for(std::chrono::milliseconds(200));  // nginx logs after the last byte
            sent = server.BytesSent(".dmg") + server.BytesSent(".zck") - before;
            return seconds;
        };
        std::int64_t wholeSent = 0;
        std::int64_t deltaSent = 0;
        double seedSeconds = 0;
        double deltaAfter = 0;
        const double wholeSeconds = download(false, wholeSent, seedSeconds);
        const double deltaSeconds = download(true, deltaSent, deltaAfter);

        std::cout << std::fixed << std::setprecision(2);
        std::cout << "image " << imageBytes << " bytes (" << imageBytes / 1048576.0 << " MiB), zchunk form "
                  << zchunkBytes << " bytes, published in " << publishSeconds << " s\n"
                  << "rate limit " << rate << " bytes/s\n"
                  << "whole download: " << wholeSent << " bytes sent, " << wholeSeconds << " s\n"
                  << "after the whole download's verdict, its zchunk form (the next seed) was made in "
                  << seedSeconds << " s more\n"
                  << "delta download: " << deltaSent << " bytes sent (" << 100.0 * static_cast<double>(deltaSent) / static_cast<double>(imageBytes)
                  << "% of the image), " << deltaSeconds << " s (" << 100.0 * deltaSeconds / wholeSeconds
                  << "% of the whole download's time)\n";
        return 0;
    }
    catch (const std::exception& error)
    {
        std::cerr << "delta_bench: " << error.what() << "\n";
        return 1;
    }
}
