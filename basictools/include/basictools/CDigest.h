#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Toravex {

using Sha256Digest = std::array<unsigned char, 32>;

// MD5 and, when asked for, SHA-256 of one byte stream fed in pieces, both in the same pass.
// Built on OpenSSL's EVP digests. Not thread-safe: one thread feeds and reads it.
//
// Update any number of times, Finish once, then read the results; Reset starts over.
// Throws std::runtime_error when OpenSSL cannot provide a digest (a FIPS-only setup has no MD5).
class CDigest
{
public:
    explicit CDigest(bool withSha256 = false);
    ~CDigest();
    CDigest(const CDigest&) = delete;
    CDigest& operator=(const CDigest&) = delete;

    void Update(const void* data, std::size_t size);
    // Feeds the file's bytes, read in 8192-byte blocks. A file that cannot be opened or read
    // feeds nothing (more). Returns the number of bytes fed.
    std::int64_t UpdateFromFile(const std::string& path);
    void Finish();
    void Reset();

    // Valid after Finish: 32 / 64 lower-case hexadecimal digits, and the raw SHA-256.
    const std::string& Md5Hex() const { return mMd5Hex; }
    const std::string& Sha256Hex() const { return mSha256Hex; }  // empty without SHA-256
    const Sha256Digest& Sha256() const { return mSha256; }

private:
    struct Contexts;
    std::unique_ptr<Contexts> mContexts;
    std::string mMd5Hex;
    std::string mSha256Hex;
    Sha256Digest mSha256{};
};

// Lower-case hexadecimal text of the bytes.
std::string ToHex(const unsigned char* data, std::size_t size);

}  // namespace Toravex
