/*
 * Validates, writes and parses the canonical release statement. Why reports the first field that
 * cannot be written unambiguously, and Text lays the fields out as the header followed by "key
 * value" lines in a fixed order. Parse splits the input into lines, matches each key in that same
 * order and fills a statement. It then accepts the input only if the statement is complete and
 * Text reproduces the input byte for byte.
 */
#include "basictools/ReleaseStatement.h"

#include <charconv>
#include <vector>

namespace Toravex {

namespace {

const char* const kHeader = "toravex-release 1";
constexpr std::size_t kMaxStatement = 4096;

// Rejects C0 control bytes and DEL (0x7f), and rejects the blank too unless blanks are allowed;
// bytes from 0x80 up pass. Empty text is never printable.
bool IsPrintable(std::string_view text, bool blanksAllowed)
{
    for (const char c : text)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || (!blanksAllowed && byte == ' '))
            return false;
    }
    return !text.empty();
}

}  // namespace

bool IsSha256Hex(std::string_view text)
{
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string ReleaseStatement::Why() const
{
    // The empty check runs first, so front() is never reached on an empty sku. Besides '/', a
    // leading '.' is rejected, which also excludes "." and "..".
    if (!IsPrintable(sku, false) || sku.find('/') != std::string::npos || sku.front() == '.')
        return "the sku is empty or not a plain name";
    if (!IsPrintable(version, false))
        return "the version is empty or holds blanks";
    if (!IsPrintable(platform, false))
        return "the platform is empty or holds blanks";
    if (!IsPrintable(file, true) || file.find('/') != std::string::npos)
        return "the file name is empty or not a plain name";
    if (size < 1)
        return "the size is not positive";
    if (!IsSha256Hex(sha256))
        return "the sha256 is not 64 lower-case hexadecimal digits";
    if (!IsSha256Hex(packageSha256))
        return "the package sha256 is not 64 lower-case hexadecimal digits";
    // The zchunk digest is optional: empty is accepted, but any other value must be a full digest.
    if (!zchunkHeaderSha256.empty() && !IsSha256Hex(zchunkHeaderSha256))
        return "the zchunk header sha256 is not 64 lower-case hexadecimal digits";
    return {};
}

std::string ReleaseStatement::Text() const
{
    std::string text = std::string(kHeader) + "\n";
    text += "sku " + sku + "\n";
    text += "version " + version + "\n";
    text += "platform " + platform + "\n";
    text += "file " + file + "\n";
    // std::to_string writes no leading zeros or sign for a positive size, and this is the only
    // spelling Parse accepts.
    text += "size " + std::to_string(size) + "\n";
    text += "sha256 " + sha256 + "\n";
    text += "package-sha256 " + packageSha256 + "\n";
    if (!zchunkHeaderSha256.empty())
        text += "zchunk-header-sha256 " + zchunkHeaderSha256 + "\n";
    return text;
}

std::optional<ReleaseStatement> ReleaseStatement::Parse(std::string_view text)
{
    // The size cap bounds the work done on arbitrary input before any splitting.
    if (text.size() > kMaxStatement)
        return std::nullopt;
    const std::string_view whole = text;
    std::vector<std::string_view> lines;
    while (!text.empty())
    {
        const auto end = text.find('\n');
        if (end == std::string_view::npos)
            return std::nullopt;  // every line ends with a newline
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    // Eight lines is the header plus the seven required fields; a ninth line can only be the
    // zchunk digest.
    if (lines.size() < 8 || lines.size() > 9 || lines[0] != kHeader)
        return std::nullopt;

    // Each line is its key, one blank, and the value.
    const char* const keys[] = {"sku", "version", "platform", "file", "size", "sha256", "package-sha256",
                                "zchunk-header-sha256"};
    std::string values[8];
    for (std::size_t i = 1; i < lines.size(); ++i)
    {
        const std::string_view key = keys[i - 1];
        // Requires the exact key, one blank and at least one value byte, so "sku " with nothing
        // after it is rejected. Because keys are matched by position, any reordering fails.
        if (lines[i].size() <= key.size() + 1 || lines[i].substr(0, key.size()) != key || lines[i][key.size()] != ' ')
            return std::nullopt;
        values[i - 1] = std::string(lines[i].substr(key.size() + 1));
    }

    ReleaseStatement statement;
    statement.sku = values[0];
    statement.version = values[1];
    statement.platform = values[2];
    statement.file = values[3];
    const std::string& size = values[4];
    // from_chars accepts a leading '-' but not '+', and overflow of int64 gives an error. A
    // negative value parses here but is rejected by IsComplete below.
    const auto [end, error] = std::from_chars(size.data(), size.data() + size.size(), statement.size);
    if (error != std::errc() || end != size.data() + size.size())
        return std::nullopt;
    statement.sha256 = values[5];
    statement.packageSha256 = values[6];
    // Stays empty when only eight lines were given, matching a statement without a zchunk form.
    statement.zchunkHeaderSha256 = values[7];
    // Only the canonical text is accepted: no leading zeros, no second spelling of anything.
    if (!statement.IsComplete() || statement.Text() != whole)
        return std::nullopt;
    return statement;
}

}  // namespace Toravex
