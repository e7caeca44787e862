#pragma once

#include <string>

namespace Toravex {

// Path of the image that holds this code (for this program, its executable), with every "/./"
// folded to "/". Writes "dladdr failed" to standard error and returns "" when the loader cannot tell.
std::string GetDyLibFullPath();

}  // namespace Toravex
