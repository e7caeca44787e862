/*
 * Decides whether an HTTP status redirects and works out the next URI from the Location header.
 * Hops that leave http and https are refused, as are steps down from https.
 */
#include "Redirect.h"

#include <Poco/Exception.h>

namespace Toravex::UpdateManager::Redirect {

bool IsRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool NextHop(const Poco::URI& from, const std::string& location, Poco::URI& next, std::string& refusal)
{
    if (location.empty())
    {
        refusal = "no Location";
        return false;
    }
    Poco::URI resolved(from);
    try
    {
        resolved.resolve(location);
    }
    catch (const Poco::Exception& error)
    {
        refusal = "unreadable Location: " + error.displayText();
        return false;
    }
    const std::string& scheme = resolved.getScheme();  // lower case once parsed
    if (scheme != "http" && scheme != "https")
    {
        refusal = "scheme " + scheme + " is not followed";
        return false;
    }
    // Only a downgrade is refused; a step from http up to https is followed.
    if (from.getScheme() == "https" && scheme == "http")
    {
        refusal = "https is not followed to http";
        return false;
    }
    // Credentials in a Location never travel on. HttpClient::Setup adds the original URL's
    // credentials only while the host is still the first one.
    resolved.setUserInfo("");
    next = resolved;
    return true;
}

}  // namespace Toravex::UpdateManager::Redirect
