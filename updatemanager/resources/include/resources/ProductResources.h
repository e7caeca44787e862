#pragma once

#include <boost/property_tree/ptree.hpp>

#include <string>

namespace Toravex::UpdateManager {

// The envelope of a resources answer: "total" and the "resources" array, whose first element
// holds the product properties.
class ProductResources
{
public:
    explicit ProductResources(boost::property_tree::ptree& answer);

    // "/api/resources/soft/" + sku + "/" + platform + "/" + release, nothing escaped.
    static std::string CreatePath(std::string sku, std::string platform, std::string release);

    void Init(boost::property_tree::ptree& answer);
    bool IsValidResources() const { return valid; }
    const boost::property_tree::ptree& GetProductProperties() const { return properties; }

    // Debugging dump of the properties to standard output.
    void Show() const;
    void Show(const std::string& key, const boost::property_tree::ptree& node, int depth) const;

private:
    bool valid = false;
    boost::property_tree::ptree properties;  // the first resource; empty unless valid
};

}  // namespace Toravex::UpdateManager
