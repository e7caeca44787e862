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

}  // namespace Toravex::UpdateManager::Check
