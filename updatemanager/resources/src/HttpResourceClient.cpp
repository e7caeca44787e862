#include "resources/HttpResourceClient.h"

#include "basictools/logger/CLog.h"

#include <boost/property_tree/json_parser.hpp>

#include <sstream>

namespace Toravex::UpdateManager {

bool HttpResourceClient::Get(const std::string& url, boost::property_tree::ptree& answer,
                             std::function<void(double)>)
{
    std::stringstream body;
    Setup(url);
    if (!HasSetupSucceeded())
        return false;
    while (HasBytesToRead())
        Read(body);
    if (GetResult() != Finished)
        return false;

    try
    {
        boost::property_tree::read_json(body, answer);
    }
    catch (const boost::property_tree::json_parser_error& error)
    {
        Log().buildLog("web", eLogError, "Invalid json format Response: ", error.what());
        return false;
    }
    return true;
}

}  // namespace Toravex::UpdateManager
