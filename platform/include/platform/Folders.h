#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace Toravex::Platform {

// The updater's own folder in the user's cache: $XDG_CACHE_HOME/toravex-updater, or
// $HOME/.cache/toravex-updater when XDG_CACHE_HOME is unset, empty or not absolute (the account's
// home folder when HOME is unset). Nothing is created here. Any thread may call it.
std::string CacheFolder();

// Where downloads are kept: CacheFolder() + "/downloads". Nothing is created here.
std::string DownloadsFolder();

// Creates `folder` and its missing parents, each new one readable only by this user (mode 0700).
// True when `folder` is a folder afterwards; otherwise false with the reason in `error`.
bool CreatePrivateFolder(const std::string& folder, std::string& error);

// Bytes that this user may still write on the file system that holds `folder`; -1 when that cannot
// be told (the folder does not exist, say). Reads the replacement installed with
// SetFreeSpaceSource when there is one. Any thread may call it.
std::int64_t FreeSpace(const std::string& folder);

// Test seam: replaces what FreeSpace reports. An empty function restores the system's. Not
// synchronised with FreeSpace; set it before the code under test runs.
void SetFreeSpaceSource(std::function<std::int64_t(const std::string&)> source);

}  // namespace Toravex::Platform
