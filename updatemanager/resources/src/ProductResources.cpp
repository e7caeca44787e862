/*
 * Checks the envelope of a resources answer and keeps its first resource. The constructor runs
 * Init, which sets valid only when "resources" is non-empty and its element count equals "total",
 * and then copies the first element into properties. Every failure is logged and swallowed, so
 * callers test IsValidResources before using GetProductProperties.
 */
#include "resources/ProductResources.h"

#include "basictools/logger/CLog.h"

#include <iostream>

namespace pt = boost::property_tree;

namespace Toravex::UpdateManager {

ProductResources::ProductResources(pt::ptree& answer)
{
    Init(answer);
}

std::string ProductResources::CreatePath(std::string sku, std::string platform, std::string release)
{
    return "/api/resources/soft/" + sku + "/" + platform + "/" + release;
}

void ProductResources::Init(pt::ptree& answer)
{
    CLog& log = *CSingleton<CLog>::getInstance();
    try
    {
        // A missing or non-integer total, such as "one", throws a ptree_error that is caught
        // below, and valid stays false.
        const int total = answer.get<int>("total");
        const pt::ptree resources = answer.get_child("resources");
        const std::size_t count = resources.size();
        // Zero elements is only a warning, even when total is 0, so an empty answer never becomes
        // valid.
        if (count == 0)
            log.buildLog("update_manager", eLogWarning, "Resource is empty");
        else if (count == static_cast<std::size_t>(total))
        {
            valid = true;
            // Only the first element is kept. With total 1 and two elements, the count check above
            // fails and nothing is copied.
            properties = resources.front().second;
        }
        else
            log.buildLog("update_manager", eLogError, "Invalid resources: ", "got ", count, " while ",
                         "total indicates ", total);
    }
    catch (const pt::ptree_error& error)
    {
        log.buildLog("update_manager", eLogError, "Error in resource parsing: ", error.what());
    }
    catch (...)
    {
        log.buildLog("update_manager", eLogError, "Unknown error in resource parsing");
    }
}

void ProductResources::Show() const
{
    Show("", properties, 0);
}

void ProductResources::Show(const std::string& key, const pt::ptree& node, int depth) const
{
    const std::string indent(static_cast<std::size_t>(depth), ' ');
    std::cout << indent << "+" << key << " : " << node.data() << " {\n";
    for (const auto& [childKey, child] : node)
        Show(childKey, child, depth + 1);
    std::cout << indent << "}\n";
}

}  // namespace Toravex::UpdateManager
