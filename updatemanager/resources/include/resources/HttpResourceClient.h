#pragma once

#include "download/HttpClient.h"

#include <boost/property_tree/ptree.hpp>

#include <functional>
#include <string>

namespace Toravex::UpdateManager {

// An HttpClient that fetches a JSON answer of the resources web service. After a failed Get,
// GetResult() == ConnectionFailed means the server was not reachable.
class HttpResourceClient : public HttpClient
{
public:
    using HttpClient::HttpClient;

    // Fetches the URL and parses the whole body into `answer`; true when a complete body was
    // received and parsed. `progress` is never called. Throws for a URL that does not parse.
    bool Get(const std::string& url, boost::property_tree::ptree& answer, std::function<void(double)> progress);
};

}  // namespace Toravex::UpdateManager
