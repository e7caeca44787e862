#pragma once

#include <Poco/URI.h>

#include <string>

namespace Toravex::UpdateManager::Redirect {

constexpr int kMaxHops = 5;

// Whether an answer with this status sends the client elsewhere: 301, 302, 303, 307 or 308.
bool IsRedirect(int status);

// The next request's URI: `location` resolved against the URI that was asked, without user
// information (credentials are the caller's to add). False, with the reason in `refusal`, for an
// empty or unparsable Location, a scheme other than http and https, or a step from https down
// to http.
bool NextHop(const Poco::URI& from, const std::string& location, Poco::URI& next, std::string& refusal);

}  // namespace Toravex::UpdateManager::Redirect
