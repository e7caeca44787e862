#pragma once

#include "basictools/ReleaseStatement.h"

#include <cstdint>
#include <optional>
#include <string>

namespace Toravex::Helper {

// What an install request says about its release: the statement its maker signed and the
// signature, as sent beside the command. Both empty when the request carries none.
struct ReleaseClaim
{
    std::optional<ReleaseStatement> statement;
    std::string signature;
};

// Checks a staged package against its release before it is installed, in this order: with a
// release key (not empty), a statement is required and its signature must verify; a statement,
// when there is one, must name the package's SHA-256 and a version no lower than the product's
// receipt. Empty when it may be installed, else why not.
std::string CheckRelease(const ReleaseClaim& claim, const std::string& publicKey, const std::string& packageSha256,
                         const std::string& receiptsFolder);

// The version last installed for `sku` under `receiptsFolder`, or empty when none was.
std::string ReadReceipt(const std::string& receiptsFolder, const std::string& sku);
// Records `version` for `sku`, replacing the file in one step. False on error.
bool WriteReceipt(const std::string& receiptsFolder, const std::string& sku, const std::string& version);

// Up to four dotted components of at most 16 bits each, packed into one comparable number; 0 when
// unreadable. The same rule the updater compares versions by.
std::uint64_t VersionNumber(const std::string& version);

} // namespace Toravex::Helper
