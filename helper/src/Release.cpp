/*
 * Decides whether a staged package may be installed, and keeps per-product receipt files holding
 * the last installed version. CheckRelease verifies the signature only when a key is given, then
 * the package digest, then the version against ReadReceipt. VersionNumber turns dotted versions
 * into one comparable 64-bit number. WriteReceipt records a new version by writing a temporary
 * file and renaming it over the old one.
 */
#include "Release.h"

#include "basictools/signature.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

namespace Toravex::Helper {

std::string CheckRelease(const ReleaseClaim& claim, const std::string& publicKey, const std::string& packageSha256,
                         const std::string& receiptsFolder)
{
    // With an empty key, a statement is not required. An unsigned statement is still checked for
    // digest and version below.
    if (!publicKey.empty())
    {
        if (!claim.statement)
            return "no signed release statement";
        if (!signature::Verify(publicKey, claim.statement->Text(), claim.signature))
            return "the release statement's signature is not valid";
    }
    // No statement and no key: nothing more to check, so the package passes.
    if (!claim.statement)
        return {};
    const ReleaseStatement& statement = *claim.statement;
    if (statement.packageSha256 != packageSha256)
        // The copy's digest is not told: the path may have named any file root can read.
        return "the package is not the one the release statement names";
    const std::uint64_t version = VersionNumber(statement.version);
    if (version == 0)
        return "the release's version " + statement.version + " is not readable";
    const std::string installed = ReadReceipt(receiptsFolder, statement.sku);
    // An empty receipt (no file, or an empty first line) skips the downgrade check. Equal versions
    // pass, so the same release can be reinstalled. An unreadable installed version counts as 0,
    // so any readable release passes.
    if (!installed.empty() && version < VersionNumber(installed))
        return "version " + statement.version + " of " + statement.sku + " is older than the installed " + installed;
    return {};
}

std::string ReadReceipt(const std::string& receiptsFolder, const std::string& sku)
{
    // A missing file makes getline fail and leaves the version empty.
    std::ifstream in(receiptsFolder + "/" + sku);
    std::string version;
    std::getline(in, version);
    return version;
}

bool WriteReceipt(const std::string& receiptsFolder, const std::string& sku, const std::string& version)
{
    const std::string path = receiptsFolder + "/" + sku;
    const std::string temporary = path + ".new";
    // O_NOFOLLOW refuses a link planted at the .new name. O_TRUNC clears any leftover from an
    // earlier attempt.
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const std::string text = version + "\n";
    // A single write; a short write counts as failure. fsync comes before the rename, so the name
    // never points at a file whose data is not yet on disk.
    const bool written = write(fd, text.data(), text.size()) == ssize_t(text.size()) && fsync(fd) == 0;
    // close is called even when the write failed, because it is evaluated first. Any failure
    // removes the temporary file and leaves the old receipt untouched.
    if (close(fd) != 0 || !written || std::rename(temporary.c_str(), path.c_str()) != 0)
    {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

std::uint64_t VersionNumber(const std::string& version)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t dot; (dot = version.find('.', start)) != std::string::npos; start = dot + 1)
        parts.push_back(version.substr(start, dot - start));
    parts.push_back(version.substr(start));
    // A lone component such as "7" is refused.
    if (parts.size() < 2)
        return 0;
    std::uint64_t number = 0;
    for (std::size_t i = 0; i < parts.size() && i < 4; ++i)
    {
        const std::string& part = parts[i];
        // The length check comes before stoul, so stoul never sees a number too large for it. The
        // digit check refuses signs and blanks.
        if (part.empty() || part.size() > 5 || part.find_first_not_of("0123456789") != std::string::npos ||
            std::stoul(part) > 0xffff)
            return 0;
        number |= std::uint64_t(std::stoul(part)) << (48 - 16 * i);
    }
    return number;
}

} // namespace Toravex::Helper
