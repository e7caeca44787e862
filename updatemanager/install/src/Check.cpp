#include "install/Check.h"

#include <Poco/DigestStream.h>
#include <Poco/MD5Engine.h>
#include <boost/filesystem/operations.hpp>

#include <fstream>

namespace fs = boost::filesystem;

namespace Toravex::UpdateManager::Check {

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

    constexpr std::streamsize kBlockSize = 8192;
    std::ifstream in(path.string(), std::ios::binary);
    char buffer[kBlockSize];
    Poco::MD5Engine engine;
    Poco::DigestOutputStream digest(engine);

    in.read(buffer, kBlockSize);
    std::streamsize count = in.gcount();
    while (count > 0)
    {
        digest.write(buffer, count);
        if (!in || !digest)
            break;
        in.read(buffer, kBlockSize);
        count = in.gcount();
    }
    digest.flush();
    return Poco::DigestEngine::digestToHex(engine.digest());
}

}  // namespace Toravex::UpdateManager::Check
