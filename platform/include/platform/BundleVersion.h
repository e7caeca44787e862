#pragma once

#include <string>

namespace Toravex::Platform {

// The CFBundleVersion text of the bundle at `bundlePath`, from its Contents/Info.plist (else its
// Info.plist), XML or binary. False when there is no such file, the key is absent or not a
// string, or the text is longer than 29 bytes.
bool ReadBundleVersion(const std::string& bundlePath, std::string& text);

}  // namespace Toravex::Platform
