#pragma once

#include <string>

namespace Toravex::Platform {

// An advisory whole-file lock, held until the object is destroyed or released. Two locks on one
// file conflict also within one process. The descriptor is closed on exec, so a program started
// with execv does not inherit the lock.
class FileLock
{
public:
    enum Result
    {
        Acquired,
        Busy,    // another holder has the lock
        Failed   // the file cannot be opened or locked; see `error`
    };

    FileLock() = default;
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Creates the file if need be (mode 0600) and tries to lock it without waiting.
    Result Acquire(const std::string& path, std::string& error);
    void Release();

private:
    int mDescriptor = -1;
};

}  // namespace Toravex::Platform
