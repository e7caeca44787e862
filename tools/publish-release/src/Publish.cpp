/*
 * Publishes one release into a static tree. DescribeRelease first checks the inputs and yields the
 * statement to be signed. Publishing then stops unless replace is set when the announced version
 * already matches, or when files/NAME holds different content. Otherwise it copies the release and
 * its zchunk form into files/ and builds the JSON answer from digests, links and the signature.
 * Each write goes to a ".part" sibling that is renamed over the target. The answer is written
 * last, so it only ever names files that are already in place.
 */
#include "releasepublishing/Publish.h"

#include "basictools/CDigest.h"
#include "download/ZchunkDelta.h"
#include "releasesigning/DescribeRelease.h"

#include <Poco/URI.h>
#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;

namespace Toravex::Publishing {

namespace {

void WriteReplacing(const fs::path& path, const std::string& content)
{
    // The temporary sits in the same directory as the target, so the rename never has to cross
    // file systems.
    const fs::path temporary = path.string() + ".part";
    {
        std::ofstream out(temporary.string(), std::ios::binary | std::ios::trunc);
        out << content;
        out.close();
        // Checking the stream after close also catches write errors that only surface when the
        // buffer is flushed.
        if (!out)
            throw std::runtime_error("cannot write " + temporary.string());
    }
    fs::rename(temporary, path);
}

void CopyReplacing(const fs::path& from, const fs::path& to)
{
    const fs::path temporary = to.string() + ".part";
    // overwrite_existing lets a ".part" left by an interrupted earlier run be reused instead of
    // failing the copy.
    fs::copy_file(from, temporary, fs::copy_options::overwrite_existing);
    fs::rename(temporary, to);
}

// The version the tree announces now; empty when none.
std::string PublishedVersion(const fs::path& answer)
{
    if (!fs::exists(answer))
        return {};
    try
    {
        pt::ptree tree;
        pt::read_json(answer.string(), tree);
        // Only the first entry of "resources" is read. A file that is not JSON, or that lacks
        // "resources" or "version", throws here and is rewrapped, so an unreadable answer stops
        // publishing rather than counting as no version.
        return tree.get_child("resources").front().second.get<std::string>("version");
    }
    catch (const std::exception& error)
    {
        throw std::runtime_error("cannot read the published answer " + answer.string() + ": " + error.what());
    }
}

std::string LinkTo(const std::string& baseUrl, const std::string& name)
{
    std::string encoded;
    // Besides these characters, encode escapes spaces, control and non-ASCII bytes and URI-illegal
    // signs, so "app 1.2+x.zip" becomes "app%201.2%2Bx.zip". With an empty baseUrl the link is
    // "/files/app%201.2%2Bx.zip".
    Poco::URI::encode(name, "?#%;+", encoded);
    return baseUrl + "/files/" + encoded;
}

}  // namespace

fs::path AnswerPath(const std::string& sku, const std::string& platform)
{
    return fs::path("api") / "resources" / "soft" / sku / platform / "latest";
}

void Publish(const Release& release)
{
    if (release.name.empty())
        throw std::runtime_error("the product needs a name");
    // Checks the product, version and file for what the statement can carry, before anything is written.
    ReleaseStatement statement = Signing::DescribeRelease(release.file, release.sku, release.version, release.platform);
    const fs::path answer = release.out / AnswerPath(release.sku, release.platform);
    // The check compares against the currently announced version only, so an older version can be
    // published again without replace.
    if (!release.replace && PublishedVersion(answer) == release.version)
        throw std::runtime_error("version " + release.version + " of " + release.sku +
                                 " is already published; --replace publishes it again");

    const fs::path files = release.out / "files";
    const std::string name = statement.file;
    // Earlier releases' files stay as they are: a download of one may still be under way.
    if (!release.replace && fs::exists(files / name))
    {
        // Identical content passes, which lets a run that failed after copying be repeated. A file
        // of the same name whose SHA-256 differs from the statement's is refused.
        CDigest earlier(true);
        earlier.UpdateFromFile((files / name).string());
        earlier.Finish();
        if (earlier.Sha256Hex() != statement.sha256)
            throw std::runtime_error("files/" + name + " holds another release; name each release's file after "
                                     "its version, or give --replace");
    }
    fs::create_directories(files);
    fs::create_directories(answer.parent_path());
    CopyReplacing(release.file, files / name);
    // The zchunk header digest is stored in the statement before SignStatement below, so the
    // signature covers it.
    statement.zchunkHeaderSha256 = UpdateManager::Zchunk::Compress(release.file, files / (name + ".zck"));

    // The MD5 of the release file fills the "checksum" member.
    CDigest md5;
    md5.UpdateFromFile(release.file.string());
    md5.Finish();

    pt::ptree description;
    description.put("product_sku", release.sku);
    description.put("name", release.name);
    description.put("version", release.version);
    description.put("permalink", LinkTo(release.baseUrl, name));
    description.put("resources_site_link", release.productPage);
    description.put("size", statement.size);
    description.put("checksum", md5.Md5Hex());
    description.put("sha256", statement.sha256);
    description.put("package_sha256", statement.packageSha256);
    description.put("zchunk", LinkTo(release.baseUrl, name + ".zck"));
    description.put("zchunk_header_sha256", statement.zchunkHeaderSha256);
    description.put("signature", Signing::SignStatement(release.privatePem, statement));
    std::ostringstream json;
    // With pretty set to false the output is compact, and property_tree writes every value as a
    // JSON string, so "size" appears quoted.
    pt::write_json(json, description, false);
    std::string body = json.str();
    // write_json ends with a newline, which is dropped so the object can sit inside the array.
    while (!body.empty() && body.back() == '\n')
        body.pop_back();
    // The answer is written last, so readers keep seeing the previous release until the new files
    // exist.
    WriteReplacing(answer, "{\"total\": 1, \"resources\": [" + body + "]}\n");
}

}  // namespace Toravex::Publishing
