#pragma once

#include <string>

namespace Toravex::UpdateManager {

// The values are fixed: callers test statuses as bit sets over these numbers and print them.
enum UpdateStatus : int
{
    Unknown = 0,
    UpToDate = 1,
    UpdateNeeded = 2,
    DownloadInProgress = 3,
    DownloadPaused = 4,
    DownloadError = 5,
    InstallerAvailable = 6,
    InstallerStart = 7,
    InstallInProgress = 8,
    InstallComplete = 9,
    OsNotSupported = 10,
    Error = 11
};

// Display text of a status; "<error state unknown>" for a value outside the enumeration.
std::string ToString(UpdateStatus status);

}  // namespace Toravex::UpdateManager
