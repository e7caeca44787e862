#pragma once

#include <boost/filesystem/path.hpp>

#include <string>

namespace Toravex::Publishing {

struct Release
{
    std::string sku;
    std::string name;
    std::string version;
    std::string platform;
    std::string privatePem;            // the release key, Ed25519 in PEM form
    boost::filesystem::path file;      // the release file
    boost::filesystem::path out;       // the tree's top folder
    // Where the tree is served, without a trailing "/"; empty: the answer names its files from
    // the root of whatever host serves it ("/files/NAME").
    std::string baseUrl;
    std::string productPage;
    bool replace = false;              // publish a version that is already published again
};

// Writes OUT/files/NAME and OUT/files/NAME.zck, then the answer
// OUT/api/resources/soft/SKU/PLATFORM/latest ({"total": 1, "resources": [DESCRIPTION]}) with the
// signature members and the zchunk members. Earlier releases' files stay. Every file is written
// under a temporary name and renamed into place, the answer last, so a reader sees the old
// release or the new one. Throws std::runtime_error naming the cause, among them a version that
// is already published without `replace`.
void Publish(const Release& release);

// The answer's path below the tree's top.
boost::filesystem::path AnswerPath(const std::string& sku, const std::string& platform);

}  // namespace Toravex::Publishing
