#pragma once

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

namespace Toravex::DevService {

// Signs the installer files that the service publishes: the SHA-256 of a file and the Ed25519
// signature of its 32 bytes. Results are kept per file until its size or modification time
// changes, since a release is asked for far more often than it changes. Thread-safe.
class ReleaseSigner
{
public:
    struct Signed
    {
        std::string sha256;     // hexadecimal
        std::string signature;  // base64
    };

    // Throws std::runtime_error when `privatePem` is not an Ed25519 private key.
    explicit ReleaseSigner(std::string privatePem);

    // False when the file cannot be read.
    bool Sign(const boost::filesystem::path& file, Signed& result);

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
