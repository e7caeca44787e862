#pragma once

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <ostream>
#include <string>

namespace Toravex::PackageInstaller {

struct Request
{
    boost::filesystem::path package;  // a flat package (component or product archive), or a tar/zip release
    boost::filesystem::path target;   // an existing folder; nothing of the package lands outside it
    bool verbose = false;             // progress lines: "installer:PHASE:..." and "installer:%N"
    // The most bytes a package may declare for its files, or stage; 8 GiB unless set.
    std::uintmax_t sizeLimit = std::uintmax_t(8) << 30;
    // A test seam, "STEP:N": the installer kills itself with SIGKILL just before its Nth STEP, one
    // of "file" (a file put in place), "exchange" (a folder swapped for its new tree), "journal"
    // (the commit: the journal's removal) and "cleanup". Empty for none.
    std::string killAt;
    // The install benchmark's reference, which the program offers no option for: each file is
    // written under a temporary name and renamed into place at once, with no journal, backup or
    // sync. A kill leaves a mix of versions.
    bool plainWrite = false;
};

struct Result
{
    bool installed = false;  // Recover(): the target is consistent
    std::string error;       // one line naming the cause; set exactly when `installed` is false
};

// Installs `request.package` into `request.target` as the calling user, all or nothing. It first
// makes the target consistent as Recover() does. The whole package is read and checked before the
// first file is written. A package whose install-location is a folder of its own (two names deep
// or more, like /opt/product) gets that folder built anew beside the old one and swapped in with
// one rename; any other is written under temporary names, journaled, and renamed into place. A
// failure, or a kill followed by the next start, leaves the target as it was. Progress and notes go
// to `out`; every name in them is made printable. Blocks until done; waits while another installer
// works on the same target.
Result Install(const Request& request, std::ostream& out);

// Makes `target` consistent after an installer was killed: rolls back an unfinished installation,
// finishes a committed one's cleanup, and removes what the dead run left. Notes go to `out`.
Result Recover(const boost::filesystem::path& target, std::ostream& out);

}  // namespace Toravex::PackageInstaller
