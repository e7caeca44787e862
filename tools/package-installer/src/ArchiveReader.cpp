#include "ArchiveReader.h"

#include "InstallError.h"

#include <archive.h>
#include <archive_entry.h>

namespace Toravex::PackageInstaller {

CArchiveReader::CArchiveReader(const boost::filesystem::path& file, std::string what)
    : mArchive(archive_read_new()), mWhat(std::move(what))
{
    // Not "all": mtree reads files named inside it from this machine, and some filters run programs.
    archive_read_support_format_xar(mArchive);
    archive_read_support_format_cpio(mArchive);
    archive_read_support_format_tar(mArchive);
    archive_read_support_format_zip(mArchive);
    archive_read_support_filter_gzip(mArchive);
    archive_read_support_filter_bzip2(mArchive);
    archive_read_support_filter_xz(mArchive);
    if (archive_read_open_filename(mArchive, file.c_str(), 64 * 1024) != ARCHIVE_OK)
        Fail();
}

CArchiveReader::~CArchiveReader()
{
    archive_read_free(mArchive);
}

void CArchiveReader::Fail() const
{
    const char* reason = archive_error_string(mArchive);
    throw InstallError("cannot read " + mWhat + ": " + (reason != nullptr ? reason : "unknown error"));
}

bool CArchiveReader::Next()
{
    const int status = archive_read_next_header(mArchive, &mEntry);
    if (status == ARCHIVE_EOF)
        return false;
    if (status != ARCHIVE_OK)
        Fail();
    return true;
}

int CArchiveReader::Format() const
{
    return archive_format(mArchive);
}

bool CArchiveReader::ReadBlock(const char*& data, std::size_t& size, std::int64_t& offset)
{
    const void* block = nullptr;
    la_int64_t at = 0;
    const int status = archive_read_data_block(mArchive, &block, &size, &at);
    if (status == ARCHIVE_EOF)
        return false;
    if (status != ARCHIVE_OK)
        Fail();
    data = static_cast<const char*>(block);
    offset = at;
    return true;
}

std::size_t CArchiveReader::Skip()
{
    std::size_t total = 0;
    const char* data = nullptr;
    std::size_t size = 0;
    std::int64_t offset = 0;
    while (ReadBlock(data, size, offset))
        total += size;
    return total;
}

}  // namespace Toravex::PackageInstaller
