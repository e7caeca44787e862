#include "basictools/CDigest.h"
#include "basictools/signature.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Toravex;


TEST(CDigest, KnownDigestsFedInPieces)
{
    struct Case
    {
        std::vector<std::string> pieces;
        std::string md5, sha256;
    };
    const std::string million(1000000, 'a');
    const std::vector<Case> cases = {
        {{}, "d41d8cd98f00b204e9800998ecf8427e", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {{"abc"}, "900150983cd24fb0d6963f7d28e17f72", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {{"a", "", "bc"}, "900150983cd24fb0d6963f7d28e17f72",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {{million.substr(0, 8193), million.substr(8193)}, "7707d6ae4e027c70eea2a935c2296f21",
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    CDigest both(true);
    CDigest md5Only;
    for (const auto& c : cases)
    {
        both.Reset();  // a used digest starts over
        md5Only.Reset();
        for (const auto& piece : c.pieces)
        {
            both.Update(piece.data(), piece.size());
            md5Only.Update(piece.data(), piece.size());
        }
        both.Finish();
        md5Only.Finish();
        EXPECT_EQ(both.Md5Hex(), c.md5);
        EXPECT_EQ(both.Sha256Hex(), c.sha256);
        EXPECT_EQ(ToHex(both.Sha256().data(), both.Sha256().size()), c.sha256);
        EXPECT_EQ(md5Only.Md5Hex(), c.md5);
        EXPECT_EQ(md5Only.Sha256Hex(), "");
    }
}

TEST(Signature, Base64IsCanonicalOnly)
{
    struct Case
    {
        std::string text;
        bool valid;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"QQ==", true, "A"},      {"QUI=", true, "AB"},     {"QUJD", true, "ABC"},
        {"QR==", false, ""},      {"QQ", false, ""},        {"", false, ""},
        {" QUJD", false, ""},     {"QUJD\n", false, ""},    {"QU=D", false, ""},
        {"QU*D", false, ""},      {"QUJDQQ==", true, "ABCA"},
    };
    for (const auto& c : cases)
    {
        std::string bytes = "untouched";
        EXPECT_EQ(signature::DecodeBase64(c.text, bytes), c.valid) << c.text;
        EXPECT_EQ(bytes, c.valid ? c.bytes : "untouched") << c.text;
        if (c.valid)
        {
            EXPECT_EQ(signature::EncodeBase64(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size()),
                      c.text);
        }
    }
}

TEST(Signature, PublicKeyOfAKnownSecretKey)
{
    // The first Ed25519 test key pair of RFC 8032, the private key wrapped in PKCS#8.
    const std::string pem = "-----BEGIN PRIVATE KEY-----\n"
                            "MC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"
                            "-----END PRIVATE KEY-----\n";
    EXPECT_EQ(signature::PublicKeyOf(pem), "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
    EXPECT_THROW(signature::PublicKeyOf("not a key"), std::runtime_error);
    EXPECT_THROW(signature::Sign("not a key", "x"), std::runtime_error);
}

TEST(Signature, SignAndVerify)
{
    const signature::KeyPair keys = signature::GenerateKeyPair();
    const signature::KeyPair other = signature::GenerateKeyPair();
    ASSERT_NE(keys.publicBase64, other.publicBase64);
    EXPECT_EQ(signature::PublicKeyOf(keys.privatePem), keys.publicBase64);

    const std::string message = "toravex-release 1\nsku A\n";
    const std::string good = signature::Sign(keys.privatePem, message);
    EXPECT_EQ(good.size(), 88u);
    EXPECT_EQ(signature::Sign(keys.privatePem, message), good);  // Ed25519 is deterministic

    std::string flipped = good;
    flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
    struct Case
    {
        const char* what;
        std::string key;
        std::string message;
        std::string signature;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"good", keys.publicBase64, message, good, true},
        {"other message", keys.publicBase64, "toravex-release 1\nsku B\n", good, false},
        {"message cut short", keys.publicBase64, message.substr(0, message.size() - 1), good, false},
        {"other key", other.publicBase64, message, good, false},
        {"altered signature", keys.publicBase64, message, flipped, false},
        {"empty signature", keys.publicBase64, message, "", false},
        {"short signature", keys.publicBase64, message, good.substr(0, 44), false},
        {"empty key", "", message, good, false},
        {"key of the wrong length", good, message, good, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(signature::Verify(c.key, c.message, c.signature), c.valid) << c.what;
}
