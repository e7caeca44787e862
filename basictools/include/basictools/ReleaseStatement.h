#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Toravex {

// What a maker signs for one release: the product, the version, the file and both digests, in
// one canonical text. The updater checks the download against it, and the privileged helper
// checks the package it is asked to install, so a signature binds the bytes to one product and
// one version:
//
//   toravex-release 1
//   sku DEMO
//   version 1.2
//   platform linux
//   file Demo_1_2.dmg
//   size 380928
//   sha256 <64 hex digits of the release file>
//   package-sha256 <64 hex digits of the package the helper runs>
//   [zchunk-header-sha256 <64 hex digits>]
struct ReleaseStatement
{
    std::string sku;
    std::string version;
    std::string platform;
    std::string file;                // the release file's name, no folder
    std::int64_t size = 0;
    std::string sha256;              // lower-case hexadecimal
    std::string packageSha256;       // lower-case hexadecimal
    std::string zchunkHeaderSha256;  // empty when the release has no zchunk form

    // Empty when a field could not be written unambiguously (empty, a control character or a
    // blank where none may be, a digest that is not 64 lower-case hex digits, a size below 1).
    std::string Why() const;
    bool IsComplete() const { return Why().empty(); }

    // The canonical text; call only when IsComplete().
    std::string Text() const;

    // The statement in `text` when it is exactly a canonical text, else nothing.
    static std::optional<ReleaseStatement> Parse(std::string_view text);
};

// 64 lower-case hexadecimal digits.
bool IsSha256Hex(std::string_view text);

}  // namespace Toravex
