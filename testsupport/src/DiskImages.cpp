#include "testsupport/DiskImages.h"

#include "platform/Process.h"
#include "testsupport/TempDir.h"

#include <boost/filesystem.hpp>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>

namespace fs = boost::filesystem;

namespace Toravex::Testing {
namespace {

void RunXorriso(const std::vector<std::string>& arguments)
{
    std::vector<std::string> all = {"-as", "mkisofs", "-quiet"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    const int status = Platform::RunProgram("xorriso", all);
    if (status != 0)
        throw std::runtime_error("xorriso failed with status " + std::to_string(status));
}

std::uint32_t BigEndian(const std::string& bytes, std::size_t at, std::size_t length)
{
    if (at + length > bytes.size())
        throw std::runtime_error("partition map cut short");
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < length; ++i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// Byte offset of the first "Apple_HFS" partition in an Apple partition map: the block size sits in
// the driver descriptor (block 0), the entries ("PM") in the blocks after it.
std::size_t HfsPartitionStart(const std::string& bytes)
{
    const std::size_t blockSize = BigEndian(bytes, 2, 2);
    const std::size_t entries = blockSize == 0 ? 0 : BigEndian(bytes, blockSize + 4, 4);
    for (std::size_t i = 1; i <= entries; ++i)
    {
        const std::size_t entry = i * blockSize;
        if (bytes.compare(entry, 2, "PM") != 0)
            break;
        if (bytes.compare(entry + 48, 10, std::string("Apple_HFS\0", 10)) == 0)
            return BigEndian(bytes, entry + 8, 4) * blockSize;
    }
    throw std::runtime_error("no HFS partition in the image");
}

}  // namespace

ScopedVariable::ScopedVariable(std::string name, const std::optional<std::string>& value) : mName(std::move(name))
{
    if (const char* previous = std::getenv(mName.c_str()))
        mPrevious = previous;
    if (value)
        setenv(mName.c_str(), value->c_str(), 1);
    else
        unsetenv(mName.c_str());
}

ScopedVariable::~ScopedVariable()
{
    if (mPrevious)
        setenv(mName.c_str(), mPrevious->c_str(), 1);
    else
        unsetenv(mName.c_str());
}

void MakeIsoImage(const fs::path& image, const fs::path& contents)
{
    RunXorriso({"-r", "-V", "Toravex", "-o", image.string(), contents.string()});
}

void MakeHfsPlusImage(const fs::path& image, const fs::path& contents, const std::string& volumeName)
{
    // xorriso writes the HFS+ volume beside an ISO 9660 tree; its bytes run from the start of its
    // partition to the end of the hybrid image.
    TempDir work;
    const fs::path hybrid = work / "hybrid.iso";
    RunXorriso({"-hfsplus", "-V", volumeName, "-o", hybrid.string(), contents.string()});
    const std::string bytes = ReadFile(hybrid);
    WriteFile(image, bytes.substr(HfsPartitionStart(bytes)));
}

fs::path FixtureImage(const std::string& name)
{
    return fs::path(TESTSUPPORT_DATA_DIR) / "dmg" / name;
}

}  // namespace Toravex::Testing
