#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Ed25519 signatures over a message (a release statement), through OpenSSL's EVP. Keys travel as
// a PEM (PKCS#8) private key and as the base64 of the 32-byte raw public key; a signature as
// the base64 of its 64 bytes.
namespace Toravex::signature {

struct KeyPair
{
    std::string privatePem;
    std::string publicBase64;
};

// A fresh key pair. Throws std::runtime_error when OpenSSL fails.
KeyPair GenerateKeyPair();

// The base64 public key that belongs to a PEM private key. Throws std::runtime_error when the
// text is not an Ed25519 private key.
std::string PublicKeyOf(const std::string& privatePem);

// The base64 signature of `message`. Throws std::runtime_error when the text is not an Ed25519
// private key.
std::string Sign(const std::string& privatePem, std::string_view message);

// Whether `signatureBase64` is a valid signature of `message` by `publicKeyBase64`. Malformed
// keys and signatures (wrong length, not canonical base64) are simply not valid.
bool Verify(const std::string& publicKeyBase64, std::string_view message, const std::string& signatureBase64);

// Canonical base64 with padding; Decode gives false for anything else.
std::string EncodeBase64(const unsigned char* data, std::size_t size);
bool DecodeBase64(const std::string& text, std::string& bytes);

}  // namespace Toravex::signature
