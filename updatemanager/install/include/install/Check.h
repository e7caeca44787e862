#pragma once

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <string>

namespace Toravex::UpdateManager::Check {

// Size of the file in bytes; 0 when it does not exist or its status or size cannot be read.
std::int64_t ComputeSize(boost::filesystem::path path);

// MD5 of the file as 32 lower-case hexadecimal digits, read in 8192-byte blocks; empty when the
// file does not exist or its status cannot be read.
std::string ComputeChecksum(boost::filesystem::path path);

// The Ed25519 public key (base64) that releases must be signed with; empty when releases are not
// signed. Starts as the build's UPDATER_PUBLIC_KEY. SetReleaseKey is the tests' seam: call it
// only while no download runs and no confirm file is read or written.
const std::string& ReleaseKey();
void SetReleaseKey(const std::string& key);

}  // namespace Toravex::UpdateManager::Check
