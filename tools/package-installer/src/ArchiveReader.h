#pragma once

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct archive;
struct archive_entry;

namespace Toravex::PackageInstaller {

// Reads an archive file with libarchive, in the formats and filters an install accepts: xar, cpio,
// tar and zip, compressed with gzip, bzip2 or xz. Formats that read other files of this machine or
// start external programs are never enabled. Every failure, warnings included, throws
// InstallError naming `what`.
class CArchiveReader
{
public:
    CArchiveReader(const boost::filesystem::path& file, std::string what);
    CArchiveReader(const CArchiveReader&) = delete;
    CArchiveReader& operator=(const CArchiveReader&) = delete;

    // Moves to the next entry; false after the last.
    bool Next();
    archive_entry* Entry() const { return mEntry; }
    // libarchive's format code; known once the first entry has been read.
    int Format() const;
    // The next block of the current entry's data, which starts `offset` bytes into the entry (a
    // sparse entry skips its holes); false at its end. Reading an entry to its end is what makes
    // libarchive check the checksums that a xar keeps for it.
    bool ReadBlock(const char*& data, std::size_t& size, std::int64_t& offset);
    // Reads the rest of the current entry, checking it, and returns how many bytes it held.
    std::size_t Skip();

private:
    [[noreturn]] void Fail() const;

    struct Free
    {
        void operator()(archive* reader) const;
    };
    // Owned from the start, so a constructor that throws still frees it.
    std::unique_ptr<archive, Free> mArchive;
    archive_entry* mEntry = nullptr;
    std::string mWhat;
};

}  // namespace Toravex::PackageInstaller
