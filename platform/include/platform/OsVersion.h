#pragma once

#include <functional>
#include <string>

namespace Toravex::Platform {

// The running operating system's version; a part that cannot be read is 0.
struct OsVersion
{
    int major = 0;
    int minor = 0;
    int patch = 0;
};

// The system's version, from the OS release file on Linux. Thread-safe to call; reads the
// replacement installed with SetOsVersionSource when there is one.
OsVersion GetOsVersion();

// Reads VERSION_ID from an os-release file as up to three dotted integers.
OsVersion ReadOsReleaseFile(const std::string& path);

// Test seam: replaces what GetOsVersion reports. An empty function restores the system's.
// Not synchronised with GetOsVersion; set it before the code under test runs.
void SetOsVersionSource(std::function<OsVersion()> source);

// The platform segment of the resources service's request path ("linux" here).
const char* ResourcesPlatformName();

}  // namespace Toravex::Platform
