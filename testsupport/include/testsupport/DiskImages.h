#pragma once

#include <boost/filesystem/path.hpp>

#include <optional>
#include <string>

namespace Toravex::Testing {

// Sets an environment variable (or unsets it for an empty optional) and restores it afterwards.
class ScopedVariable
{
public:
    ScopedVariable(std::string name, const std::optional<std::string>& value);
    ~ScopedVariable();
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    std::string mName;
    std::optional<std::string> mPrevious;
};

// Disk images for the installation tests, built from the folder `contents` with xorriso. Both
// throw std::runtime_error when the image cannot be made.
// An ISO 9660 image (with Rock Ridge names) holding `contents` at its top.
void MakeIsoImage(const boost::filesystem::path& image, const boost::filesystem::path& contents);
// A bare HFS+ volume named `volumeName` holding `contents` at its top. 7-Zip lists its items
// under the volume's name, as it does for the HFS+ volume inside a UDIF image.
void MakeHfsPlusImage(const boost::filesystem::path& image, const boost::filesystem::path& contents,
                      const std::string& volumeName);

// A real UDIF image kept in the repository's test data (see data/dmg/README.md).
boost::filesystem::path FixtureImage(const std::string& name);

}  // namespace Toravex::Testing
