#pragma once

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

}  // namespace Toravex::Platform
