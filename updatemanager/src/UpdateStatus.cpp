/*
 * Maps each UpdateStatus value to the lowercase text used when a status is shown or logged. For
 * example, the refused-download warning in the tests ends with "installer available".
 */
#include "updatemanager/UpdateStatus.h"

namespace Toravex::UpdateManager {

std::string ToString(UpdateStatus status)
{
    switch (status)
    {
        case Unknown: return "unknown";
        case UpToDate: return "up-to-date";
        case UpdateNeeded: return "update needed";
        case DownloadInProgress: return "download in progress";
        case DownloadPaused: return "download paused";
        case DownloadError: return "download error";
        case InstallerAvailable: return "installer available";
        case InstallerStart: return "installer start";
        case InstallInProgress: return "install in progress";
        case InstallComplete: return "install complete";
        case OsNotSupported: return "latest update doesn't support this OS";
        case Error: return "error";
    }
    // Reached only when no case above matches the value, for example an integer cast to
    // UpdateStatus. Without it the function could end without returning a string.
    return "<error state unknown>";
}

}  // namespace Toravex::UpdateManager
