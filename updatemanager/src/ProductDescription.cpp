/*
 * Compares product and operating system versions as numbers. StringVersionToInt packs up to four
 * dot-separated parts into 16 bits each of a 64-bit integer, so comparing the integers compares
 * the versions part by part. IsOsSupported turns the running system's major, minor and patch into
 * the same form and checks it against the product's lower and upper platform limits, either of
 * which may be empty.
 */
#include "updatemanager/ProductDescription.h"

#include "platform/OsVersion.h"

#include <boost/algorithm/string/split.hpp>
#include <boost/lexical_cast.hpp>

#include <limits>
#include <vector>

namespace Toravex::UpdateManager {

std::uint64_t ProductDescription::StringVersionToInt(const std::string& version)
{
    std::vector<std::string> parts;
    boost::algorithm::split(parts, version, [](char c) { return c == '.'; });
    if (parts.size() < 2)
        return 0;

    std::uint64_t result = 0;
    for (std::size_t i = 0; i < parts.size() && i < 4; ++i)
    {
        unsigned short component = 0;
        if (!boost::conversion::try_lexical_convert(parts[i], component))
            return 0;
        result |= static_cast<std::uint64_t>(component) << (48 - 16 * i);
    }
    return result;
}

bool ProductDescription::IsOsSupported() const
{
    const Platform::OsVersion os = Platform::GetOsVersion();
    const std::uint64_t current = StringVersionToInt(std::to_string(os.major) + "." + std::to_string(os.minor) + "." +
                                                     std::to_string(os.patch));
    // If the system version cannot be packed, the product is treated as supported rather than
    // blocked.
    if (current == 0)
        return true;

    bool supported = true;
    if (!platformMinVersion.empty())
    {
        // A lone major version ("13", as os-release writes it) means its first release.
        const bool majorOnly = platformMinVersion.find('.') == std::string::npos;
        // For example, a minimum of "13" becomes "13.0", which is 13<<48.
        supported = current >= StringVersionToInt(majorOnly ? platformMinVersion + ".0" : platformMinVersion);
    }
    if (!platformMaxVersion.empty())
    {
        // Every patch level of the highest listed version counts as supported.
        const std::string ceiling = platformMaxVersion + "." + std::to_string(std::numeric_limits<unsigned short>::max());
        supported = supported && StringVersionToInt(ceiling) >= current;
    }
    return supported;
}

}  // namespace Toravex::UpdateManager
