#pragma once

#include "scanner/VersionFinder.h"

#include <boost/filesystem/path.hpp>
#include <boost/property_tree/ptree_fwd.hpp>

#include <map>
#include <string>
#include <utility>

namespace Toravex::UpdateManager {

// Finds installed products by the rules of a scanner definition file (JSON: "scanner" entries
// with "name", "sku" and "rules"). Used on the thread that drives the update manager; no locks.
class Scanner
{
public:
    // An empty path leaves the scanner without definitions (and not initialized).
    explicit Scanner(boost::filesystem::path definitionFile);

    // Reads the definition file and adds its products; true when it was read and parsed.
    bool Load(boost::filesystem::path definitionFile);
    bool IsInitialized() const { return initialized; }
    bool HasDefinition(const std::string& sku) const { return definitions.count(sku) != 0; }

    // Turns the children of a "rules" node into finders appended to the SKU's set.
    void AddProduct(const std::string& sku, const boost::property_tree::ptree& rules);

    // (sku, version) when the product is found, two empty texts otherwise.
    std::pair<std::string, std::string> Scan(const std::string& sku);
    // SKU to version of every defined product that is found.
    std::map<std::string, std::string> Scan();

    const VersionFinderSet* GetDefinition(const std::string& sku) const;

private:
    std::map<std::string, VersionFinderSet> definitions;
    bool initialized = false;
};

}  // namespace Toravex::UpdateManager
