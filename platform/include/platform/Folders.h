#pragma once

#include <string>

namespace Toravex::Platform {

// The updater's own downloads folder: $XDG_CACHE_HOME/toravex-updater/downloads, or
// $HOME/.cache/toravex-updater/downloads when XDG_CACHE_HOME is unset, empty or not absolute.
// Nothing is created here.
std::string DownloadsFolder();

// Creates `folder` and its missing parents, each new one readable only by this user (mode 0700).
// True when `folder` is a folder afterwards; otherwise false with the reason in `error`.
bool CreatePrivateFolder(const std::string& folder, std::string& error);

}  // namespace Toravex::Platform
