#include "resources/HttpResourceClient.h"

#include "basictools/logger/CLog.h"

#include <boost/property_tree/json_parser.hpp>

#include <algorithm>
#include <cstdint>
#include <sstream>

namespace Toravex::UpdateManager {

namespace {

// Answers are small; anything larger is refused before it is held in memory.
constexpr std::int64_t kMaxAnswerBytes = 1024 * 1024;
// The JSON reader recurses once per level, so a deep answer would overflow the caller's stack.
constexpr int kMaxNesting = 64;

// Whether arrays and objects nest deeper than `limit`; brackets inside strings do not count.
bool NestsDeeperThan(const std::string& text, int limit)
{
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text)
    {
        if (inString)
        {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        }
        else if (c == '"')
            inString = true;
        else if ((c == '[' || c == '{') && ++depth > limit)
            return true;
        else if (c == ']' || c == '}')
            --depth;
    }
    return false;
}

}  // namespace

bool HttpResourceClient::Get(const std::string& url, boost::property_tree::ptree& answer,
                             std::function<void(double)>)
{
    Setup(url);
    if (!HasSetupSucceeded())
        return false;
    std::stringstream body;
    while (HasBytesToRead())
    {
        // The announced length, then what actually came, so that neither can exceed the bound.
        const std::int64_t size = std::max<std::int64_t>(GetTotalLenght(), body.tellp());
        if (size > kMaxAnswerBytes)
        {
            Log().buildLog("web", eLogError, "Response too large: ", size, " bytes (at most ", kMaxAnswerBytes, ")");
            return false;
        }
        Read(body);
    }
    if (GetResult() != Finished)
        return false;

    if (NestsDeeperThan(body.str(), kMaxNesting))
    {
        Log().buildLog("web", eLogError, "Invalid json format Response: nesting deeper than ", kMaxNesting, " levels");
        return false;
    }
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
