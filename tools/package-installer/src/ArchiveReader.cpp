/*
 * Wraps one libarchive reader over a single file: the constructor turns on a fixed set of formats
 * and filters and opens the file, then Next() walks the entry headers and ReadBlock() or Skip()
 * drains the current entry's data. Every libarchive status other than ARCHIVE_OK or ARCHIVE_EOF
 * goes through Fail(), which throws InstallError carrying libarchive's own message after the
 * `what` label.
 */
#include "ArchiveReader.h"

#include "InstallError.h"

#include <archive.h>
#include <archive_entry.h>

namespace Toravex::PackageInstaller {

CArchiveReader::CArchiveReader(const boost::filesystem::path& file, std::string what)
    : mArchive(archive_read_new()), mWhat(std::move(what))
{
    if (!mArchive)
        throw InstallError("cannot read " + mWhat + ": out of memory");
    // Not "all": mtree reads files named inside it from this machine, and some filters run programs.
    archive_read_support_format_xar(mArchive.get());
    archive_read_support_format_cpio(mArchive.get());
    archive_read_support_format_tar(mArchive.get());
    archive_read_support_format_zip(mArchive.get());
    archive_read_support_filter_gzip(mArchive.get());
    archive_read_support_filter_bzip2(mArchive.get());
    archive_read_support_filter_xz(mArchive.get());
    // The file is read in 64 KiB blocks; a failure to open throws with libarchive's reason.
    if (archive_read_open_filename(mArchive.get(), file.c_str(), 64 * 1024) != ARCHIVE_OK)
        Fail();
}

void CArchiveReader::Free::operator()(archive* reader) const
{
    archive_read_free(reader);
}

void CArchiveReader::Fail() const
{
    const char* reason = archive_error_string(mArchive.get());
    throw InstallError("cannot read " + mWhat + ": " + (reason != nullptr ? reason : "unknown error"));
}

bool CArchiveReader::Next()
{
    const int status = archive_read_next_header(mArchive.get(), &mEntry);
    if (status == ARCHIVE_EOF)
        return false;
    // Only ARCHIVE_OK passes, so ARCHIVE_WARN and ARCHIVE_RETRY end the read as failures too.
    if (status != ARCHIVE_OK)
        Fail();
    return true;
}

int CArchiveReader::Format() const
{
    return archive_format(mArchive.get());
}

bool CArchiveReader::ReadBlock(const char*& data, std::size_t& size, std::int64_t& offset)
{
    const void* block = nullptr;
    la_int64_t at = 0;
    const int status = archive_read_data_block(mArchive.get(), &block, &size, &at);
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
    // The sizes of the blocks are summed, so the holes of a sparse entry are not counted: the
    // total is the bytes the archive holds, not the entry's declared size.
    while (ReadBlock(data, size, offset))
        total += size;
    return total;
}

}  // namespace Toravex::PackageInstaller
