#pragma once

#include <cstdint>
#include <string>

namespace Toravex::UpdateManager {

// What is known about one product: the installed version and the latest release.
struct ProductDescription
{
    std::string localVersion;            // installed version, or "not_installed"
    std::string name;
    std::string sku;
    std::string version;                 // latest release
    std::string permalink;               // installer download URL
    std::string productPageLink;
    std::string platformMinVersion;      // empty: no lower bound
    std::string platformMaxVersion;      // empty: no upper bound
    std::string platformDisplayVersion;
    std::uint64_t size = 0;              // installer size in bytes; 0 when unknown
    std::string checksum;                // MD5 as hexadecimal text; empty when unknown
    // Signed releases only (ignored unless the build has a release key): the installer's SHA-256
    // and the SHA-256 of the package the privileged helper runs, as hexadecimal text, and the
    // base64 Ed25519 signature of the release statement. Empty when absent.
    std::string sha256;
    std::string packageSha256;
    std::string signature;
    // The release in zchunk form, for delta downloads: its URL and its header's SHA-256
    // (hexadecimal), which the signed statement covers. Empty when absent.
    std::string zchunk;
    std::string zchunkHeaderSha256;

    // Up to four dotted 16-bit components packed into one comparable number; 0 when unreadable.
    static std::uint64_t StringVersionToInt(const std::string& version);

    // Whether the running OS lies within platformMinVersion and platformMaxVersion. An OS version
    // that cannot be read counts as supported.
    bool IsOsSupported() const;
};

}  // namespace Toravex::UpdateManager
