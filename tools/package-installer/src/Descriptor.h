/*
 * Holds one descriptor with move-only ownership: a move hands the number over and leaves the
 * source at -1, so only one object closes it.
 */
#pragma once

#include <unistd.h>

#include <utility>

namespace Toravex::PackageInstaller {

// An owned file descriptor, closed when it leaves scope; -1 holds nothing.
class CDescriptor
{
public:
    explicit CDescriptor(int fd = -1) : mFd(fd) {}
    ~CDescriptor() { Reset(); }
    CDescriptor(CDescriptor&& other) noexcept : mFd(other.Release()) {}
    CDescriptor& operator=(CDescriptor&& other) noexcept
    {
        // Release() runs before Reset(), so a self-move takes the number back instead of closing
        // it.
        Reset(other.Release());
        return *this;
    }
    CDescriptor(const CDescriptor&) = delete;
    CDescriptor& operator=(const CDescriptor&) = delete;

    int Get() const { return mFd; }
    int Release() { return std::exchange(mFd, -1); }
    void Reset(int fd = -1)
    {
        if (mFd >= 0)
            close(mFd);
        mFd = fd;
    }

private:
    int mFd;
};

}  // namespace Toravex::PackageInstaller
