/*
 * Builds rule sets per SKU from a scanner definition file and runs them to find installed
 * products. Load reads the JSON, walks the "scanner" entries and hands each entry's "rules" to
 * AddProduct. AddProduct turns each rule's first member into a FileVersionFinder or
 * RegKeyVersionFinder and appends it to that SKU's VersionFinderSet. Both Scan overloads call a
 * set's Get and report only products whose item is present.
 */
#include "scanner/Scanner.h"

#include "basictools/CTiming.h"
#include "basictools/logger/CLog.h"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;

namespace Toravex::UpdateManager {

namespace {

// Each byte, taken as a signed char, becomes one wide character.
std::wstring Widen(const std::string& text)
{
    std::wstring wide;
    for (char c : text)
        wide.push_back(static_cast<wchar_t>(static_cast<signed char>(c)));
    return wide;
}

}  // namespace

// With an empty path the existence test is skipped and read_json cannot open the file, so Load
// returns false and initialized stays false.
Scanner::Scanner(fs::path definitionFile) : initialized(Load(definitionFile))
{
}

bool Scanner::Load(fs::path definitionFile)
{
    if (!definitionFile.empty())
    {
        bool exists = false;
        try
        {
            exists = fs::exists(definitionFile);  // throws only when the test itself fails
        }
        catch (const fs::filesystem_error&)
        {
            // A failing existence test returns false without a log line.
            return false;
        }
        if (!exists)
        {
            Log().buildLog("update_manager", eLogWarning, "Could not find scanner definition file: ", definitionFile);
            return false;
        }
    }

    pt::ptree root;
    try
    {
        // A file that cannot be opened and a syntax error both arrive as json_parser_error and
        // give false.
        pt::read_json(definitionFile.string(), root);
    }
    catch (const pt::json_parser_error& error)
    {
        Log().buildLog("update_manager", eLogError, " Caught exception while parsing json file ", definitionFile, ": ",
                       error.what());
        return false;
    }

    const auto products = root.get_child_optional("scanner");
    if (!products)
    {
        try
        {
            root.get_child("scanner");  // for the library's own error text
        }
        catch (const pt::ptree_error& error)
        {
            Log().buildLog("update_manager", eLogError, "'scanner' node not found in scanner definition file: ",
                           error.what());
        }
        // A file without "scanner" still counts as loaded: Load returns true and no products are
        // added.
        return true;
    }

    for (const auto& entry : *products)
    {
        std::string name;
        try
        {
            // Assigning name first lets the warning name the entry when sku or rules is the
            // missing member. When name itself is missing, it is logged as empty.
            name = entry.second.get<std::string>("name");
            const auto sku = entry.second.get<std::string>("sku");
            const pt::ptree& rules = entry.second.get_child("rules");
            // A bad entry is skipped with a warning and the loop goes on. A repeated SKU appends
            // to the existing set instead of replacing it.
            AddProduct(sku, rules);
        }
        catch (const pt::ptree_error& error)
        {
            Log().buildLog("update_manager", eLogWarning, "Bad scanner definition for product '", name, "': ",
                           error.what());
        }
    }
    return true;
}

void Scanner::AddProduct(const std::string& sku, const pt::ptree& rules)
{
    // operator[] creates an empty set for a new SKU. A product whose rules all fail is still
    // defined, so HasDefinition returns true and Scan reports it as not found.
    VersionFinderSet& set = definitions[sku];
    for (const auto& rule : rules)
    {
        if (rule.second.empty())
            continue;
        // Only the first member of each rule object counts: {"file": "<pf64>/A.app", "x": 1} gives
        // a file finder and the rest is ignored.
        const std::string& kind = rule.second.front().first;
        const pt::ptree& member = rule.second.front().second;

        std::unique_ptr<VersionFinder> finder;
        if (kind == "file")
            finder = std::make_unique<FileVersionFinder>(member.data());
        else if (kind == "regkey")
        {
            // Strings are taken in order as key, second and an optional third, which stays empty
            // when absent. Any other count leaves finder null, so the warning below is logged as
            // well.
            if (member.size() == 2 || member.size() == 3)
            {
                auto text = member.begin();
                const std::wstring key = Widen((text++)->second.data());
                const std::wstring second = Widen((text++)->second.data());
                const std::wstring third = text != member.end() ? Widen(text->second.data()) : std::wstring();
                finder = std::make_unique<RegKeyVersionFinder>(key, second, third);
            }
            else
                Log().buildLog("update_manager", eLogWarning,
                               "Missing a string in RegkeyVersionFinder definition in json '", kind, "'");
        }

        // The order kept here is the order in which VersionFinderSet tries the rules.
        if (finder)
            set.Add(std::move(finder));
        else
            Log().buildLog("update_manager", eLogWarning, "Could not add Unknown Rule '", kind, "'");
    }
    Log().buildLog("update_manager", eLogInfo, set.Size(), " scan rules to find ", sku);
}

std::pair<std::string, std::string> Scanner::Scan(const std::string& sku)
{
    Log().buildLog("update_manager", eLogInfo, "Searching for ", sku);
    std::pair<std::string, std::string> result;
    const auto definition = definitions.find(sku);
    if (definition != definitions.end())
    {
        std::string version;
        bool found = false;
        // The return value is ignored and found alone decides. An item that is present without a
        // readable version is reported with "unknown", which the set writes first.
        definition->second.Get(version, found);
        if (found)
            result = {sku, version};
    }
    // When nothing is found both texts are empty, so the log line reads "Found /".
    Log().buildLog("update_manager", eLogInfo, "Found ", result.first, "/", result.second);
    return result;
}

std::map<std::string, std::string> Scanner::Scan()
{
    CTiming timing("Complete Scan", true);
    Log().buildLog("update_manager", eLogInfo, "Complete Scan");
    std::map<std::string, std::string> found;
    for (const auto& [sku, set] : definitions)
    {
        std::string version;
        bool itemFound = false;
        set.Get(version, itemFound);
        // As in the single-SKU Scan, found alone decides, and SKUs not found get no entry.
        if (itemFound)
            found[sku] = version;
    }
    return found;
}

const VersionFinderSet* Scanner::GetDefinition(const std::string& sku) const
{
    const auto definition = definitions.find(sku);
    // Returns a pointer into the map, or nullptr for an unknown SKU.
    return definition == definitions.end() ? nullptr : &definition->second;
}

}  // namespace Toravex::UpdateManager
