#pragma once

#include <string>
#include <vector>

namespace Toravex::Platform {

// File path of the loaded image (executable or shared object) that contains `address`;
// empty when the dynamic loader cannot tell.
std::string ImagePathOf(const void* address);

// The calling thread's native handle, for log lines.
const void* CurrentThreadHandle();

// Replaces the process image: runs the program at `path` with `arguments` as its whole
// argument vector (argv[0] included), without a shell. Returns only when that failed.
void ReplaceProcess(const std::string& path, const std::vector<std::string>& arguments);

// Whether a GUI can be shown: a display is named in the environment and answers.
bool HasDisplay();

}  // namespace Toravex::Platform
