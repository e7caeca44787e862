// libFuzzer target for the whole package installer: any bytes, installed as a package into an
// empty target folder. This reaches the xar table of contents and its checksums, PackageInfo,
// Distribution, pbzx, and the Payload (cpio, tar or zip) through libarchive, with the check and
// the writes that follow.
// Whatever the input, the result must be a clean success or one line of error, and nothing may
// stay behind beside the target: no staging folder, no file written outside it.
#include "packageinstall/PackageInstaller.h"

#include "FuzzWorkFolder.h"

#include <boost/filesystem.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

namespace fs = boost::filesystem;

namespace {

// A private folder holding only the package file, the target and the installer's staging;
// removed at exit.
const fs::path& Work()
{
    const fs::path& folder = Toravex::Testing::FuzzWorkFolder("package-fuzz");
    // The installer stages under the temporary folder: this one, so that leftovers are seen.
    static const bool staged = (fs::create_directories(folder / "tmp"), setenv("TMPDIR", (folder / "tmp").c_str(), 1) == 0);
    static_cast<void>(staged);
    return folder;
}

[[noreturn]] void Fail(const std::string& what)
{
    std::cerr << "package_fuzzer: " << what << std::endl;
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const fs::path package = Work() / "input.pkg";
    const fs::path target = Work() / "target";
    {
        std::ofstream out(package.string(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    fs::remove_all(target);
    fs::create_directory(target);

    std::ostringstream progress;
    Toravex::PackageInstaller::Request request;
    request.package = package;
    request.target = target;
    request.verbose = true;
    const auto result = Toravex::PackageInstaller::Install(request, progress);
    if (result.installed != result.error.empty() || result.error.find('\n') != std::string::npos)
        Fail("the result is neither a success nor one line of error: " + result.error);
    for (const auto& entry : fs::directory_iterator(Work()))
        if (entry.path() != package && entry.path() != target && entry.path() != Work() / "tmp")
            Fail("left beside the target: " + entry.path().string());
    if (!fs::is_empty(Work() / "tmp"))
        Fail("a staging folder stayed behind: " + fs::directory_iterator(Work() / "tmp")->path().string());
    return 0;
}
