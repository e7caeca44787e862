#pragma once

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

namespace Toravex::DevService {

// Signs the releases that the service publishes: the statement of a file for one product and
// version, as the maker's sign-release signs it. Results are kept per file, product and version
// until the file's size or modification time changes, since a release is asked for far more
// often than it changes (and an image is unpacked to sign it). Thread-safe.
class ReleaseSigner
{
public:
    struct Signed
    {
        std::string sha256;         // hexadecimal
        std::string packageSha256;  // hexadecimal
        std::string signature;      // base64
    };

    // Throws std::runtime_error when `privatePem` is not an Ed25519 private key.
    explicit ReleaseSigner(std::string privatePem);

    // False when the file cannot be read or described (an image without one flat package).
    bool Sign(const boost::filesystem::path& file, const std::string& sku, const std::string& version,
              const std::string& platform, Signed& result);

private:
    struct Entry
    {
        std::uintmax_t size;
        std::time_t modified;
        Signed result;
    };

    std::string mKey;
    std::mutex mMutex;
    std::map<std::string, Entry> mSigned;
};

}  // namespace Toravex::DevService
