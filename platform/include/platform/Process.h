#pragma once

#include <string>
#include <vector>

namespace Toravex::Platform {

// File path of the loaded image (executable or shared object) that contains `address`; for the
// main program the real file, whatever its argv[0] was. Empty when the system cannot tell.
std::string ImagePathOf(const void* address);

// The calling thread's native handle, for log lines.
const void* CurrentThreadHandle();

// Replaces the process image: runs the program at `path` with `arguments` as its whole
// argument vector (argv[0] included), without a shell. Returns only when that failed.
void ReplaceProcess(const std::string& path, const std::vector<std::string>& arguments);

// Exit status of RunProgram when the program could not be started (not found, not executable).
constexpr int kProgramNotStarted = 127;

// Runs `program` (looked up on PATH unless it holds a "/") with `arguments` as argv[1...], without
// a shell, and waits for it. Its standard input is /dev/null; its standard output goes to `output`
// when one is given, else to /dev/null; its standard error is the caller's. The program is killed
// if the calling thread (or the whole process) dies first. Returns the exit status, 128 + N when
// signal N ended it, or kProgramNotStarted. Any thread may call it.
int RunProgram(const std::string& program, const std::vector<std::string>& arguments,
               std::string* output = nullptr);

// Whether a GUI can be shown: a display is named in the environment and answers.
bool HasDisplay();

}  // namespace Toravex::Platform
