/*
 * Signs release statements for the resources service and caches each result under the file path,
 * SKU, version and platform. A cached result is reused only while the file's size and modification
 * time are unchanged; otherwise DescribeRelease and SignStatement run again and the entry is
 * replaced.
 */
#include "ReleaseSigner.h"

#include "basictools/signature.h"
#include "releasesigning/DescribeRelease.h"

#include <boost/filesystem/operations.hpp>

namespace fs = boost::filesystem;

namespace Toravex::DevService {

ReleaseSigner::ReleaseSigner(std::string privatePem) : mKey(std::move(privatePem))
{
    // The public key is derived only to validate the PEM; the result is discarded.
    signature::PublicKeyOf(mKey);  // throws for anything but an Ed25519 private key
}

bool ReleaseSigner::Sign(const fs::path& file, const std::string& sku, const std::string& version,
                         const std::string& platform, Signed& result)
{
    boost::system::error_code error;
    const std::uintmax_t size = fs::file_size(file, error);
    // The modification time is read only if the size was; either error makes Sign fail without
    // touching the cache.
    const std::time_t modified = error ? 0 : fs::last_write_time(file, error);
    if (error)
        return false;

    // The lock spans describing and signing as well, so every Sign call on one signer runs one at
    // a time.
    std::lock_guard<std::mutex> lock(mMutex);
    // The fields are joined with newlines into one cache key.
    const std::string id = file.string() + '\n' + sku + '\n' + version + '\n' + platform;
    const auto known = mSigned.find(id);
    if (known != mSigned.end() && known->second.size == size && known->second.modified == modified)
    {
        result = known->second.result;
        return true;
    }
    try
    {
        const ReleaseStatement statement = Signing::DescribeRelease(file, sku, version, platform);
        result = {statement.sha256, statement.packageSha256, Signing::SignStatement(mKey, statement)};
    }
    catch (const std::runtime_error&)
    {
        // A failed description is not cached, so it is tried again on the next request.
        return false;
    }
    mSigned[id] = {size, modified, result};
    return true;
}

}  // namespace Toravex::DevService
