#include "basictools/signature.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <stdexcept>

namespace Toravex::signature {

namespace {

constexpr std::size_t kPublicKeySize = 32;
constexpr std::size_t kSignatureSize = 64;

struct KeyFree
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree
{
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct BioFree
{
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Context = std::unique_ptr<EVP_MD_CTX, ContextFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// OpenSSL queues its errors per thread; a failure we report ourselves must not linger there for
// the thread's next TLS connection to find.
[[noreturn]] void Fail(const std::string& what)
{
    ERR_clear_error();
    throw std::runtime_error(what);
}

Key ReadPrivateKey(const std::string& pem)
{
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        Fail("not an Ed25519 private key in PEM form");
    return key;
}

std::string RawPublicKey(EVP_PKEY* key)
{
    unsigned char raw[kPublicKeySize];
    std::size_t size = sizeof(raw);
    if (EVP_PKEY_get_raw_public_key(key, raw, &size) != 1 || size != kPublicKeySize)
        Fail("cannot read the public key");
    return EncodeBase64(raw, size);
}

}  // namespace

std::string EncodeBase64(const unsigned char* data, std::size_t size)
{
    std::string text(4 * ((size + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data, static_cast<int>(size));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

bool DecodeBase64(const std::string& text, std::string& bytes)
{
    if (text.empty() || text.size() % 4 != 0)
        return false;
    std::string decoded(text.size() / 4 * 3, '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                       reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(text.size()));
    if (length < 0)
        return false;
    // EVP_DecodeBlock counts the padding as zero bytes and skips blanks around the text; a
    // round trip tells the canonical form from everything else.
    const std::size_t padding = text.back() != '=' ? 0 : text[text.size() - 2] == '=' ? 2 : 1;
    decoded.resize(static_cast<std::size_t>(length) - padding);
    if (EncodeBase64(reinterpret_cast<const unsigned char*>(decoded.data()), decoded.size()) != text)
        return false;
    bytes = std::move(decoded);
    return true;
}

KeyPair GenerateKeyPair()
{
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    Bio bio(BIO_new(BIO_s_mem()));
    if (!key || !bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        Fail("cannot create an Ed25519 key pair");
    char* pem = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &pem);
    return {std::string(pem, static_cast<std::size_t>(size)), RawPublicKey(key.get())};
}

std::string PublicKeyOf(const std::string& privatePem)
{
    return RawPublicKey(ReadPrivateKey(privatePem).get());
}

std::string Sign(const std::string& privatePem, std::string_view message)
{
    const Key key = ReadPrivateKey(privatePem);
    const Context context(EVP_MD_CTX_new());
    unsigned char signature[kSignatureSize];
    std::size_t size = sizeof(signature);
    if (!context || EVP_DigestSignInit_ex(context.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) != 1 ||
        EVP_DigestSign(context.get(), signature, &size, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1)
        Fail("cannot sign");
    return EncodeBase64(signature, size);
}

bool Verify(const std::string& publicKeyBase64, std::string_view message, const std::string& signatureBase64)
{
    std::string rawKey;
    std::string rawSignature;
    if (!DecodeBase64(publicKeyBase64, rawKey) || rawKey.size() != kPublicKeySize ||
        !DecodeBase64(signatureBase64, rawSignature) || rawSignature.size() != kSignatureSize)
        return false;
    const Key key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(rawKey.data()), rawKey.size()));
    const Context context(EVP_MD_CTX_new());
    const bool valid =
        key && context &&
        EVP_DigestVerifyInit_ex(context.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) == 1 &&
        EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(rawSignature.data()),
                         rawSignature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                         message.size()) == 1;
    ERR_clear_error();
    return valid;
}

}  // namespace Toravex::signature
