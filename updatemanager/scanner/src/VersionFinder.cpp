/*
 * Works out an installed product's version from a list of finders. FileVersionFinder swaps a
 * leading location token in its path for the real folder, then checks that the path exists and
 * reads the bundle version there. RegKeyVersionFinder keeps its key split into a path and a leaf
 * name, but it never reports anything. VersionFinderSet asks its finders in order and stops at the
 * first one that gives a version. It reports the product as found if any finder's item exists,
 * even when none gives a version.
 */
#include "scanner/VersionFinder.h"

#include "basictools/location.h"
#include "basictools/logger/CLog.h"
#include "basictools/sharedobject.h"

#include <boost/filesystem/operations.hpp>

namespace fs = boost::filesystem;

namespace Toravex::UpdateManager {

FileVersionFinder::FileVersionFinder(const std::string& path) : path(ReplaceKnownLocation(path))
{
}

// Only a token at the very start of the path counts. For example, "<data>X/Y.bundle" has "<data>"
// swapped for the LibraryData folder. An unknown token such as "<pf32>", a path with no '>', or a
// failed GetLocation all leave the text as it was.
std::string FileVersionFinder::ReplaceKnownLocation(std::string path)
{
    const std::size_t close = path.find('>');
    if (path.empty() || path.front() != '<' || close == std::string::npos)
        return path;

    // The token runs from the '<' to the first '>', brackets included. In "/plain/<user>" the
    // first character is not '<', so the early return above has already handled it.
    const std::string token = path.substr(0, close + 1);
    Location location;
    if (token == "<pf86>")
        location = ProgramFilesX86;
    else if (token == "<pf64>")
        location = ProgramFiles64;
    else if (token == "<data>")
        location = LibraryData;
    else if (token == "<user>")
        location = User;
    else
        return path;

    std::string folder;
    if (GetLocation(location, folder))
        path.replace(0, token.size(), folder);
    return path;
}

bool FileVersionFinder::Get(std::string& version, bool& found) const
{
    boost::system::error_code error;
    // The exists test sets found on its own, so a bundle with no readable version still counts as
    // found.
    found = fs::exists(path, error);  // false also when the test fails
    // GetBundleVersionMac can write a partial version into `version` and still return false.
    // Whatever it wrote stays with the caller.
    if (found && SharedObject::GetBundleVersionMac(path, version))
    {
        Log().buildLog("update_manager", eLogDebug, "FileVersion: Found version ",
                                                   version, " for item ", path);
        return true;
    }
    return false;
}

namespace {

// Splits at the last slash or backslash; the whole text is both parts when there is neither.
std::pair<std::wstring, std::wstring> SplitKey(const std::wstring& key)
{
    const std::size_t separator = key.find_last_of(L"/\\");
    if (separator == std::wstring::npos)
        return {key, key};
    return {key.substr(0, separator), key.substr(separator + 1)};
}

}  // namespace

// SplitKey runs once for each member. For example, "HKLM\\Soft/Vendor\\Key" gives the path
// "HKLM\\Soft/Vendor" and the leaf "Key".
RegKeyVersionFinder::RegKeyVersionFinder(const std::wstring& key, const std::wstring& second,
                                         const std::wstring& third)
    : keyPath(SplitKey(key).first), leafName(SplitKey(key).second), secondEntry(second), thirdEntry(third)
{
}

// Never finds anything, so a set whose only item is a registry key is never reported as found.
bool RegKeyVersionFinder::Get(std::string&, bool& found) const
{
    found = false;
    return false;
}

bool VersionFinderSet::Get(std::string& version, bool& found) const
{
    found = false;
    // A set whose items exist but give no version ends with "unknown". A later finder may still
    // write over it, as a failed bundle read can.
    version = "unknown";
    for (const auto& finder : finders)
    {
        bool itemFound = false;
        const bool hasVersion = finder->Get(version, itemFound);
        // found builds up over every finder tried, so one existing item is enough even if a later
        // finder gives the version.
        found = found || itemFound;
        if (hasVersion)
            return true;
    }
    Log().buildLog("update_manager", eLogDebug,
                                               "VersionFinderSet: Didn't find any version number.");
    return false;
}

}  // namespace Toravex::UpdateManager
