#include "install/Check.h"

#include "basictools/CDigest.h"

#include <boost/filesystem/operations.hpp>

#include <fstream>

namespace fs = boost::filesystem;

namespace Toravex::UpdateManager::Check {

namespace {

std::string& Key()
{
    static std::string key = UPDATER_PUBLIC_KEY;
    return key;
}

}  // namespace

std::int64_t ComputeSize(fs::path path)
{
    boost::system::error_code error;
    if (!fs::exists(path, error))  // false also when the status cannot be read
        return 0;
    const auto size = fs::file_size(path, error);
    return error ? 0 : static_cast<std::int64_t>(size);
}

std::int64_t DigestFile(const fs::path& path, CDigest& digest)
{
    constexpr std::streamsize kBlockSize = 8192;
    std::ifstream in;
    // Blocks of the buffer's size or more go straight from the file into `buffer`.
    in.rdbuf()->pubsetbuf(nullptr, 0);
    in.open(path.string(), std::ios::binary);
    char buffer[kBlockSize];
    std::int64_t total = 0;
    while (in.read(buffer, kBlockSize) || in.gcount() > 0)
    {
        digest.Update(buffer, static_cast<std::size_t>(in.gcount()));
        total += in.gcount();
    }
    return total;
}

std::string ComputeChecksum(fs::path path)
{
    boost::system::error_code error;
    if (!fs::exists(path, error))  // false also when the status cannot be read
        return {};
    CDigest digest;
    DigestFile(path, digest);
    digest.Finish();
    return digest.Md5Hex();
}

const std::string& ReleaseKey()
{
    return Key();
}

void SetReleaseKey(const std::string& key)
{
    Key() = key;
}

}  // namespace Toravex::UpdateManager::Check
