#pragma once

#include <string>

namespace Toravex {

// Path of the image that holds this code (for this program, its executable), with every "/./"
// folded to "/". Writes "dladdr failed" to standard error and returns "" when the loader cannot tell.
std::string GetDyLibFullPath();

namespace SharedObject {

// The installed version of the bundle at `bundlePath`: its CFBundleVersion read as dotted
// numbers, three ("1.2.3b7" gives 1.2.3) or four ("1.2.3.4.5" gives 1.2.3.4) parts. False for
// fewer than three parts or a part without leading digits; when only the fourth part is
// rejected, `version` already holds the three-part form.
bool GetBundleVersionMac(const std::string& bundlePath, std::string& version);

}  // namespace SharedObject
}  // namespace Toravex
