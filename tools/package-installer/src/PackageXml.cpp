/*
 * Reads two kinds of package XML. For a PackageInfo it returns the install-location attribute of
 * the pkg-info element. For a Distribution it returns the component file names that its pkg-ref
 * elements name. Parse turns the text into a property tree and reports read failures as
 * InstallError. CollectPkgRefs walks the whole tree into a References, and DistributionComponents
 * then resolves, decodes and checks each name.
 */
#include "PackageXml.h"

#include "InstallError.h"

#include <boost/algorithm/string/trim.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>

namespace Toravex::PackageInstaller {
namespace {

using boost::property_tree::ptree;

ptree Parse(const std::string& xml, const std::string& what)
{
    std::istringstream in(xml);
    ptree tree;
    try
    {
        boost::property_tree::read_xml(in, tree);
    }
    catch (const boost::property_tree::xml_parser_error& error)
    {
        throw InstallError("the " + what + " cannot be read: " + error.message());
    }
    return tree;
}

std::string PercentDecoded(const std::string& text)
{
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        // A '%' is decoded only when two hex digits follow it, so "a%20b" becomes "a b", while a
        // trailing "%2" or "%zz" is kept as it stands.
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2])))
        {
            decoded += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        }
        else
            decoded += text[i];
    }
    return decoded;
}

// The two fields are kept apart so that first-seen order survives while the map gives each key its
// lookup.
struct References
{
    std::vector<std::string> order;             // keys in order of first appearance
    std::map<std::string, std::string> target;  // key -> reference text
};

void CollectPkgRefs(const ptree& node, References& refs)
{
    for (const auto& [name, child] : node)
    {
        // The property tree stores attributes and comments as pseudo-children; skipping them also
        // keeps the recursion out of them.
        if (name == "<xmlattr>" || name == "<xmlcomment>")
            continue;
        if (name == "pkg-ref")
        {
            const std::string reference = boost::algorithm::trim_copy(child.data());
            const std::string id = child.get("<xmlattr>.id", "");
            // `<pkg-ref id="a">#a.pkg</pkg-ref>` is keyed "a". `<pkg-ref>#b.pkg</pkg-ref>` is
            // keyed by its own text "#b.pkg".
            const std::string key = id.empty() ? reference : id;
            if (key.empty())
                continue;
            if (std::find(refs.order.begin(), refs.order.end(), key) == refs.order.end())
                refs.order.push_back(key);
            // emplace keeps the first non-empty reference for a key and ignores later ones.
            if (!reference.empty())
                refs.target.emplace(key, reference);
        }
        // Recursing into every child, pkg-ref included, finds pkg-ref elements at any depth.
        CollectPkgRefs(child, refs);
    }
}

}  // namespace

std::string InstallLocation(const std::string& packageInfo)
{
    return Parse(packageInfo, "PackageInfo").get("pkg-info.<xmlattr>.install-location", "/");
}

std::vector<std::string> DistributionComponents(const std::string& distribution)
{
    References refs;
    CollectPkgRefs(Parse(distribution, "Distribution"), refs);
    std::vector<std::string> components;
    for (const auto& key : refs.order)
    {
        const auto found = refs.target.find(key);
        if (found == refs.target.end())
            continue;
        std::string name = found->second;
        // "#my%20app.pkg" becomes "my app.pkg". The check runs after decoding, so "%2F" still
        // yields a '/' and is rejected.
        if (!name.empty() && name.front() == '#')
            name.erase(0, 1);
        name = PercentDecoded(name);
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
            throw InstallError("the Distribution names a component outside the package: " + found->second);
        // A name reached through several keys is listed once, at its first position.
        if (std::find(components.begin(), components.end(), name) == components.end())
            components.push_back(name);
    }
    return components;
}

}  // namespace Toravex::PackageInstaller
