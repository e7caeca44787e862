// libFuzzer target for the confirm file: the input is the ".confirm" file beside a downloaded
// installer, read as the update status is computed, with releases unsigned and signed. A file
// that does not confirm the download is removed, and the download resumes at the file's end.
#include "install/Check.h"
#include "install/Installer.h"

#include "FuzzWorkFolder.h"

#include <boost/filesystem.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace fs = boost::filesystem;
using namespace Toravex::UpdateManager;

namespace {

// A private folder for the installer file and its confirm file, removed at exit.
const fs::path& Work()
{
    return Toravex::Testing::FuzzWorkFolder("confirm-fuzz");
}

void Write(const fs::path& file, const char* data, std::size_t size)
{
    std::ofstream out(file.string(), std::ios::binary | std::ios::trunc);
    out.write(data, static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const fs::path installer = Work() / "release.dmg";
    const std::string content = "0123456789";
    Write(installer, content.data(), content.size());

    for (const char* key : {"", "MCowBQYDK2VwAyEA"})
    {
        Check::SetReleaseKey(key);
        Write(installer.string() + Installer::kConfirmExtension, reinterpret_cast<const char*>(data), size);
        const Installer job("https://example.com/release.dmg", installer, UpdateNeeded, "1.0", "2.0");
        const bool confirmed = job.GetStatus() == InstallerAvailable;
        const bool resumed = job.GetStatus() == DownloadPaused &&
                             job.GetStartingPosition() == static_cast<std::int64_t>(content.size());
        if (!(confirmed || resumed) || fs::exists(job.GetConfirmFile()) != confirmed)
            std::abort();
    }
    return 0;
}
