#pragma once

#include <cstdint>
#include <string>

namespace Toravex::Helper {

// A copy of a package that no user can change any more: a root-owned file in a private folder
// of its own under the staging folder. The folder goes with the object.
class StagedPackage
{
public:
    StagedPackage() = default;
    ~StagedPackage();
    StagedPackage(const StagedPackage&) = delete;
    StagedPackage& operator=(const StagedPackage&) = delete;

    const std::string& Path() const { return mPath; }
    const std::string& Sha256() const { return mSha256; }  // lower-case hexadecimal

private:
    friend std::string StagePackage(const std::string&, const std::string&, StagedPackage&);
    std::string mFolder;
    std::string mPath;
    std::string mSha256;
};

// Opens `package` once, never following a link and never blocking, and copies the regular file
// it names into a fresh folder under `stagingRoot` while hashing it; nothing the caller can still
// write is read afterwards. Refuses a link, a FIFO, a device or a folder without reading it, a
// file that changes size while it is copied, and one that does not fit into the staging file
// system's space for unprivileged use with a margin left. Empty when staged, else why not.
std::string StagePackage(const std::string& package, const std::string& stagingRoot, StagedPackage& staged);

// Makes `folder` and its missing parents (parents 0755, the folder itself `mode`). False on error.
bool MakeFolders(const std::string& folder, unsigned mode);

// Removes every entry under `stagingRoot`: copies left by a helper that was stopped mid-way.
void ClearStaging(const std::string& stagingRoot);

} // namespace Toravex::Helper
