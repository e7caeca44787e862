#pragma once

#include <cstdint>
#include <istream>
#include <ostream>

namespace Toravex::PackageInstaller {

// True when the stream starts with the pbzx magic; reads only those four bytes, then rewinds.
bool IsPbzx(std::istream& in);

// Writes the data that a pbzx stream wraps. The stream is "pbzx", a big-endian 64-bit flags word,
// then chunks while the previous flags word has bit 24 set: a 64-bit flags word, a 64-bit length
// and that many bytes, each chunk an xz stream, or raw data when it lacks the xz magic.
// Throws InstallError on a truncated or corrupt stream, when it would write more than `limit`
// bytes, or when a chunk's xz decoder would need more memory than the installer allows.
void UnwrapPbzx(std::istream& in, std::ostream& out, std::uintmax_t limit);

}  // namespace Toravex::PackageInstaller
