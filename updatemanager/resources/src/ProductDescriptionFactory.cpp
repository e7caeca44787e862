/*
 * Turns the product properties of a first resource into a ProductDescription. Create checks the
 * SKU, copies the required members name, permalink and version, and takes the page link from the
 * nested href, falling back to the required resources_site_link. The optional members are copied
 * with empty defaults, and the size is read by ReadSize, which accepts only plain decimal digits.
 * A missing required member ends Create in the ptree_error handler.
 */
#include "resources/ProductDescriptionFactory.h"

#include <boost/algorithm/string/trim.hpp>

#include <iostream>
#include <stdexcept>

namespace pt = boost::property_tree;

namespace Toravex::UpdateManager {

namespace {

// The whole text (white space around it allowed) as an unsigned decimal number; 0 otherwise.
std::uint64_t ReadSize(const std::string& text)
{
    const std::string digits = boost::algorithm::trim_copy(text);
    // Rejects signs, points and units before stoull sees them: "12 MB" or "-5" gives 0, while " 77
    // " trims to "77" and gives 77. The check also stops stoull from taking only the leading 12 of
    // "12 MB".
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    try
    {
        return std::stoull(digits);
    }
    catch (const std::out_of_range&)
    {
        // A digit run beyond the range of unsigned long long, such as twenty-one nines, reads as 0
        // instead of making Create fail.
        return 0;
    }
}

}  // namespace

bool ProductDescriptionFactory::Create(const std::string& sku, std::string localVersion,
                                       const pt::ptree& properties, ProductDescription& description)
{
    try
    {
        // The comparison is exact, so "abc" against "ABC" returns false before any field is
        // written. A missing product_sku throws and ends in the handler below.
        if (properties.get<std::string>("product_sku") != sku)
            return false;
        description.sku = sku;
        description.localVersion = localVersion;
        description.name = properties.get<std::string>("name");
        description.permalink = properties.get<std::string>("permalink");
        description.version = properties.get<std::string>("version");
        // The empty default lets an absent links path and an empty href both fall through to
        // resources_site_link, which is required once it is reached.
        description.productPageLink = properties.get<std::string>("links.product_page.href", "");
        if (description.productPageLink.empty())
            description.productPageLink = properties.get<std::string>("resources_site_link");
        description.platformMinVersion = properties.get<std::string>("platform_min_version", "");
        description.platformMaxVersion = properties.get<std::string>("platform_max_version", "");
        description.platformDisplayVersion = properties.get<std::string>("platform_display_version", "");
        description.size = ReadSize(properties.get<std::string>("size", ""));
        description.checksum = properties.get<std::string>("checksum", "");
        description.sha256 = properties.get<std::string>("sha256", "");
        description.packageSha256 = properties.get<std::string>("package_sha256", "");
        description.signature = properties.get<std::string>("signature", "");
        description.zchunk = properties.get<std::string>("zchunk", "");
        description.zchunkHeaderSha256 = properties.get<std::string>("zchunk_header_sha256", "");
        return true;
    }
    catch (const pt::ptree_error& error)
    {
        // The text, such as "No such node (version)", goes to standard output and not to the log.
        // Fields assigned before the throw keep their new values.
        std::cout << error.what() << "\n" << std::flush;
        return false;
    }
}

}  // namespace Toravex::UpdateManager
