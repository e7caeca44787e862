#include "ReleaseSigner.h"

#include "basictools/CDigest.h"
#include "basictools/signature.h"

#include <boost/filesystem/operations.hpp>

namespace fs = boost::filesystem;

namespace Toravex::DevService {

ReleaseSigner::ReleaseSigner(std::string privatePem) : mKey(std::move(privatePem))
{
    signature::PublicKeyOf(mKey);  // throws for anything but an Ed25519 private key
}

bool ReleaseSigner::Sign(const fs::path& file, Signed& result)
{
    boost::system::error_code error;
    const std::uintmax_t size = fs::file_size(file, error);
    const std::time_t modified = error ? 0 : fs::last_write_time(file, error);
    if (error)
        return false;

    std::lock_guard<std::mutex> lock(mMutex);
    const auto known = mSigned.find(file.string());
    if (known != mSigned.end() && known->second.size == size && known->second.modified == modified)
    {
        result = known->second.result;
        return true;
    }
    CDigest digest(true);
    if (digest.UpdateFromFile(file.string()) != static_cast<std::int64_t>(size))
        return false;
    digest.Finish();
    result = {digest.Sha256Hex(), signature::Sign(mKey, digest.Sha256())};
    mSigned[file.string()] = {size, modified, result};
    return true;
}

}  // namespace Toravex::DevService
