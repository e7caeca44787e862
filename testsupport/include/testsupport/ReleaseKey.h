#pragma once

#include "install/Check.h"

#include <string>

namespace Toravex::Testing {

// Sets the release key (for tests that link the installation library) for a scope; the key from
// before, normally the build's, comes back afterwards.
class ScopedReleaseKey
{
public:
    explicit ScopedReleaseKey(const std::string& key) : mPrevious(UpdateManager::Check::ReleaseKey())
    {
        UpdateManager::Check::SetReleaseKey(key);
    }
    ~ScopedReleaseKey() { UpdateManager::Check::SetReleaseKey(mPrevious); }
    ScopedReleaseKey(const ScopedReleaseKey&) = delete;
    ScopedReleaseKey& operator=(const ScopedReleaseKey&) = delete;

private:
    std::string mPrevious;
};

}  // namespace Toravex::Testing
