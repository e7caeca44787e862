#pragma once

#include "basictools/ReleaseStatement.h"

#include <boost/filesystem/path.hpp>

#include <string>

namespace Toravex::Signing {

// The maker's side of a release statement: everything but the product and version, read from
// the release file. A disk image (".dmg") is unpacked with the updater's own platform code, and
// its package is the one "pkg" file at the top of its volume; any other release is itself the
// package. Throws std::runtime_error naming the cause: an unreadable file, an image that does not
// unpack, or one whose top holds no package, more than one, or a package in bundle form.
ReleaseStatement DescribeRelease(const boost::filesystem::path& file, const std::string& sku,
                                 const std::string& version, const std::string& platform);

// The base64 Ed25519 signature of the statement's text. Throws std::runtime_error when the
// statement is incomplete or the key is not an Ed25519 private key in PEM form.
std::string SignStatement(const std::string& privatePem, const ReleaseStatement& statement);

}  // namespace Toravex::Signing
