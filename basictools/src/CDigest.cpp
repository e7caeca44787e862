/*
 * Computes MD5, and optionally SHA-256, of one byte stream in a single pass, through OpenSSL EVP
 * digests kept in a private Contexts object. Each Running holds one fetched algorithm and its
 * context, and starts it at construction. Update and UpdateFromFile feed every context the same
 * bytes. Finish finalises them into hex text, and Reset restarts them for a new stream. ToHex
 * turns the raw digests into lower-case text.
 */
#include "basictools/CDigest.h"

#include <openssl/evp.h>

#include <fstream>
#include <stdexcept>

namespace Toravex {

namespace {

// One EVP digest: the algorithm, fetched once, and its running context.
struct Running
{
    EVP_MD* md = nullptr;
    EVP_MD_CTX* context = nullptr;

    explicit Running(const char* name)
        : md(EVP_MD_fetch(nullptr, name, nullptr)), context(EVP_MD_CTX_new())
    {
        // An exception thrown from a constructor body skips the destructor, so whichever of the
        // two objects was obtained is released here before throwing.
        if (md == nullptr || context == nullptr)
        {
            Free();
            throw std::runtime_error(std::string("OpenSSL provides no ") + name + " digest");
        }
        // The context starts ready, so Update can be called right after construction without a
        // separate start.
        Init();
    }
    ~Running() { Free(); }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    void Init()
    {
        if (EVP_DigestInit_ex(context, md, nullptr) != 1)
            throw std::runtime_error("cannot start a digest");
    }
    void Free()
    {
        EVP_MD_CTX_free(context);
        EVP_MD_free(md);
    }
    // Returns the digest's length in bytes (16 for MD5, 32 for SHA-256); ToHex uses it to size the
    // text.
    std::size_t Final(unsigned char* out)
    {
        unsigned int size = 0;
        if (EVP_DigestFinal_ex(context, out, &size) != 1)
            throw std::runtime_error("cannot finish a digest");
        return size;
    }
};

}  // namespace

struct CDigest::Contexts
{
    // Built for every CDigest, so a setup without MD5 makes the CDigest constructor throw even
    // when only SHA-256 is wanted.
    Running md5{"MD5"};
    std::unique_ptr<Running> sha256;
};

CDigest::CDigest(bool withSha256) : mContexts(std::make_unique<Contexts>())
{
    if (withSha256)
        mContexts->sha256 = std::make_unique<Running>("SHA256");
}

CDigest::~CDigest() = default;

void CDigest::Update(const void* data, std::size_t size)
{
    // EVP_DigestUpdate fails only on a context that was never started, which cannot happen here.
    EVP_DigestUpdate(mContexts->md5.context, data, size);
    if (mContexts->sha256)
        EVP_DigestUpdate(mContexts->sha256->context, data, size);
}

std::int64_t CDigest::UpdateFromFile(const std::string& path)
{
    constexpr std::streamsize kBlockSize = 8192;
    std::ifstream in;
    // Unbuffered: each block goes straight from the file into `buffer`, copied once.
    in.rdbuf()->pubsetbuf(nullptr, 0);
    in.open(path, std::ios::binary);
    char buffer[kBlockSize];
    std::int64_t total = 0;
    // The last block is usually partial: read() then fails, but gcount() still reports the bytes
    // it got, so they are fed too. The next read yields zero bytes and ends the loop. A file that
    // never opened fails at once and returns 0.
    while (in.read(buffer, kBlockSize) || in.gcount() > 0)
    {
        Update(buffer, static_cast<std::size_t>(in.gcount()));
        total += in.gcount();
    }
    return total;
}

void CDigest::Finish()
{
    // EVP_MAX_MD_SIZE bytes is room enough for any EVP digest; only the size that Final reports is
    // turned into text.
    unsigned char md5[EVP_MAX_MD_SIZE];
    mMd5Hex = ToHex(md5, mContexts->md5.Final(md5));
    if (mContexts->sha256)
    {
        // SHA-256 is 32 bytes, which is exactly mSha256's size, so it is written in place and kept
        // raw as well as hex.
        mContexts->sha256->Final(mSha256.data());
        mSha256Hex = ToHex(mSha256.data(), mSha256.size());
    }
}

void CDigest::Reset()
{
    mContexts->md5.Init();
    if (mContexts->sha256)
        mContexts->sha256->Init();
    mMd5Hex.clear();
    mSha256Hex.clear();
    mSha256.fill(0);
}

std::string ToHex(const unsigned char* data, std::size_t size)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i)
    {
        // The high nibble comes first: the byte 0xa7 gives "a" then "7".
        text[2 * i] = kDigits[data[i] >> 4];
        text[2 * i + 1] = kDigits[data[i] & 0x0f];
    }
    return text;
}

}  // namespace Toravex
