#pragma once

#include <string>

namespace Toravex::Testing {

// The private key (PEM) that belongs to the release key built into the updater and the helper,
// as scripts/build.sh makes it: tests and the demo sign releases with it, as the maker would.
// Empty when the build was configured without one.
std::string BuildSigningKey();

}  // namespace Toravex::Testing
