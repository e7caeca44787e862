#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

namespace Toravex::PackageInstaller {

// Bounds on what a package can make the installer do. A package over any of them is refused
// before the first file is written.
constexpr int kMaxDepth = 64;                          // folders in an entry's path, the install-location's included
constexpr std::size_t kMaxPath = PATH_MAX - 1;         // bytes in an entry's path, or a link's target
constexpr std::size_t kMaxName = NAME_MAX;             // bytes in one name
constexpr std::size_t kMaxEntries = 200'000;           // entries in a package, all archives together
constexpr std::size_t kMaxNameBytes = 64u << 20;       // bytes in all entries' paths together
constexpr std::uint64_t kXzMemoryLimit = 256u << 20;   // what one pbzx chunk's xz decoder may allocate
constexpr std::uintmax_t kDefaultSizeLimit = 8ull << 30;  // bytes a package may declare or stage
// Free space that an install always leaves on a file system, beside the root reserve.
constexpr std::uintmax_t kSpaceMargin = 64u << 20;
// Trees that the installer copies, syncs or removes in the target are no deeper than entries.
constexpr int kMaxTreeDepth = kMaxDepth;

// Every entry that the installer creates and later removes or renames starts with this name.
constexpr const char* kTemporaryPrefix = ".pkg-install-";

}  // namespace Toravex::PackageInstaller
