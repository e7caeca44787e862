/*
 * Reads CFBundleVersion from a bundle's Info.plist with libplist, which parses both XML and binary
 * property lists from memory. The whole file is read, parsed into a tree, and accepted only when
 * the root is a dictionary whose CFBundleVersion is a string of at most kMaxVersionBytes bytes.
 */
#include "platform/BundleVersion.h"

#include <plist/plist.h>

#include <fstream>
#include <iterator>
#include <limits>
#include <memory>

namespace Toravex::Platform {

namespace {

// The longest version text that fits the 30-byte buffer bundle readers use, with its terminator.
constexpr std::size_t kMaxVersionBytes = 29;

// False when the file cannot be opened or a read fails; an empty file gives true with empty
// content.
bool ReadFile(const std::string& path, std::string& content)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

}  // namespace

bool ReadBundleVersion(const std::string& bundlePath, std::string& text)
{
    std::string content;
    if (!ReadFile(bundlePath + "/Contents/Info.plist", content) && !ReadFile(bundlePath + "/Info.plist", content))
        return false;
    // plist_from_memory takes a uint32_t length, so larger content is refused; empty content is
    // refused before parsing.
    if (content.empty() || content.size() > std::numeric_limits<std::uint32_t>::max())
        return false;

    plist_t root = nullptr;
    plist_from_memory(content.data(), static_cast<std::uint32_t>(content.size()), &root);
    // Frees the parsed tree on every return; value and chars below point into it.
    const std::unique_ptr<void, decltype(&plist_free)> owner(root, &plist_free);
    if (root == nullptr || plist_get_node_type(root) != PLIST_DICT)
        return false;

    plist_t value = plist_dict_get_item(root, "CFBundleVersion");
    if (value == nullptr || plist_get_node_type(value) != PLIST_STRING)
        return false;
    std::uint64_t length = 0;
    const char* chars = plist_get_string_ptr(value, &length);
    // For example, a 30-byte version returns false and leaves text unchanged, since text is
    // assigned only on success.
    if (chars == nullptr || length > kMaxVersionBytes)
        return false;
    text.assign(chars, static_cast<std::size_t>(length));
    return true;
}

}  // namespace Toravex::Platform
