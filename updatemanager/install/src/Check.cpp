#include "install/Check.h"

#include "basictools/CDigest.h"

#include <boost/filesystem/operations.hpp>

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

std::string ComputeChecksum(fs::path path)
{
    boost::system::error_code error;
    if (!fs::exists(path, error))  // false also when the status cannot be read
        return {};
    CDigest digest;
    digest.UpdateFromFile(path.string());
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
