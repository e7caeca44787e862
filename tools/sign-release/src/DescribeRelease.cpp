/*
 * Builds and signs release statements. DescribeRelease hashes the release file. For a .dmg it also
 * attaches the image in a scratch folder and hashes the one flat .pkg at its top; any other file
 * is its own package. The finished statement is checked with Why(), whose non-empty answer names
 * what is incomplete, before it is returned, and SignStatement repeats that check before signing
 * the statement's Text().
 */
#include "releasesigning/DescribeRelease.h"

#include "basictools/CDigest.h"
#include "basictools/signature.h"
#include "platform/DiskImage.h"

#include <boost/filesystem/operations.hpp>

#include <stdexcept>
#include <vector>

namespace fs = boost::filesystem;

namespace Toravex::Signing {

namespace {

// The size is taken before hashing and must equal the number of bytes the digest read, so an
// unreadable or changing file throws. The size is passed back through the reference only on
// success.
std::string Sha256Of(const fs::path& file, std::int64_t& size)
{
    boost::system::error_code error;
    const auto expected = fs::file_size(file, error);
    CDigest digest(true);
    if (error || digest.UpdateFromFile(file.string()) != static_cast<std::int64_t>(expected))
        throw std::runtime_error("cannot read " + file.string());
    digest.Finish();
    size = static_cast<std::int64_t>(expected);
    return digest.Sha256Hex();
}

// A scratch folder removed with everything in it when the description is done.
class ScratchFolder
{
public:
    ScratchFolder()
    {
        // mkdtemp replaces the six X's in place and creates the folder, so the pattern must be a
        // writable buffer, and it becomes the path.
        std::string pattern = (fs::temp_directory_path() / "sign-release-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("cannot create a scratch folder");
        mPath = pattern;
    }
    ~ScratchFolder()
    {
        // The volume is detached before the folder is removed, so remove_all does not run over a
        // still-attached image. This runs on every exit, including when attaching failed, and
        // removal errors are ignored.
        Platform::DetachDiskImage((mPath / "volume").string());
        boost::system::error_code error;
        fs::remove_all(mPath, error);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const fs::path& Path() const { return mPath; }

private:
    fs::path mPath;
};

// The updater installs the first "pkg" file at the top of the volume; a maker's image holds
// exactly one, so the listing order can never choose between two.
std::string PackageSha256InImage(const fs::path& image)
{
    ScratchFolder scratch;
    const fs::path volume = scratch.Path() / "volume";
    const int attached = Platform::AttachDiskImage(image.string(), volume.string());
    if (attached != 0)
        throw std::runtime_error("cannot unpack the image " + image.string() + " (status " + std::to_string(attached) +
                                 ")");
    std::vector<fs::path> packages;
    bool bundle = false;
    // Only the top level of the volume is listed. Names are matched on their last dot: "App.pkg"
    // counts, while "App.PKG" and a bare "pkg" do not. A ".pkg" folder is a bundle and is noted
    // only to explain the error when no flat package exists.
    for (const auto& entry : fs::directory_iterator(volume))
    {
        const std::string name = entry.path().filename().string();
        const auto dot = name.rfind('.');
        if (dot == std::string::npos || name.substr(dot + 1) != "pkg")
            continue;
        if (fs::is_regular_file(entry.path()))
            packages.push_back(entry.path());
        else if (fs::is_directory(entry.path()))
            bundle = true;
    }
    if (packages.size() > 1)
        throw std::runtime_error("the image " + image.string() + " holds more than one package at its top");
    if (packages.empty())
        throw std::runtime_error(bundle ? "the package in " + image.string() +
                                              " is a bundle (a folder), which cannot be signed; use a flat package"
                                        : "the image " + image.string() + " holds no package at its top");
    std::int64_t size = 0;
    // Only the package's digest goes into the statement; its size is discarded.
    return Sha256Of(packages.front(), size);
}

}  // namespace

ReleaseStatement DescribeRelease(const fs::path& file, const std::string& sku, const std::string& version,
                                 const std::string& platform)
{
    ReleaseStatement statement;
    statement.sku = sku;
    statement.version = version;
    statement.platform = platform;
    // Only the file name goes into the statement, not the folder it was read from.
    statement.file = file.filename().string();
    statement.sha256 = Sha256Of(file, statement.size);
    // The extension test is case sensitive: "a.dmg" is unpacked, while "a.DMG" is treated as its
    // own package. For any file that is not unpacked, the two digests are equal.
    statement.packageSha256 = file.extension() == ".dmg" ? PackageSha256InImage(file) : statement.sha256;
    const std::string why = statement.Why();
    if (!why.empty())
        throw std::runtime_error("cannot describe " + file.string() + ": " + why);
    return statement;
}

std::string SignStatement(const std::string& privatePem, const ReleaseStatement& statement)
{
    const std::string why = statement.Why();
    if (!why.empty())
        throw std::runtime_error("incomplete release statement: " + why);
    // The signature is over the statement's text, which is built from all its members.
    return signature::Sign(privatePem, statement.Text());
}

}  // namespace Toravex::Signing
