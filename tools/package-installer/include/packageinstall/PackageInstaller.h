#pragma once

#include <boost/filesystem/path.hpp>

#include <ostream>
#include <string>

namespace Toravex::PackageInstaller {

struct Request
{
    boost::filesystem::path package;  // a flat package (component or product archive), or a tar/zip release
    boost::filesystem::path target;   // an existing folder; nothing of the package lands outside it
    bool verbose = false;             // progress lines: "installer:PHASE:..." and "installer:%N"
};

struct Result
{
    bool installed = false;
    std::string error;  // one line naming the cause; set exactly when `installed` is false
};

// Installs `request.package` into `request.target` as the calling user. The whole package is read
// and checked before the first file is written; each file is then written under a temporary name
// beside its destination and renamed into place, so a failure leaves no half-written file and no
// temporary file behind (files already renamed into place stay). Progress and notes go to `out`.
// Blocks until done; uses no shared state.
Result Install(const Request& request, std::ostream& out);

}  // namespace Toravex::PackageInstaller
