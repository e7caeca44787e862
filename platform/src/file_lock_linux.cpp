/*
 * Holds an exclusive, non-blocking flock on one file for as long as the FileLock keeps its
 * descriptor. Acquire opens or creates the file and locks it. Release, which the destructor also
 * calls, closes the descriptor to let the lock go.
 */
#include "platform/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Toravex::Platform {

FileLock::~FileLock()
{
    Release();
}

FileLock::Result FileLock::Acquire(const std::string& path, std::string& error)
{
    // Any lock from an earlier call is given up first, so one object holds at most one lock.
    Release();
    const int descriptor = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor < 0)
    {
        error = path + ": " + std::strerror(errno);
        return Failed;
    }
    if (flock(descriptor, LOCK_EX | LOCK_NB) != 0)
    {
        // errno is saved before close can overwrite it. EWOULDBLOCK returns Busy and leaves error
        // untouched.
        const int cause = errno;
        close(descriptor);
        if (cause == EWOULDBLOCK)
            return Busy;
        error = path + ": " + std::strerror(cause);
        return Failed;
    }
    mDescriptor = descriptor;
    return Acquired;
}

void FileLock::Release()
{
    if (mDescriptor >= 0)
        close(mDescriptor);  // closing the only descriptor of the open file releases the lock
    mDescriptor = -1;
}

}  // namespace Toravex::Platform
