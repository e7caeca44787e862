#include "install/Installer.h"

namespace Toravex::UpdateManager {

// Placeholder until the privileged helper's client lands: nothing can run as administrator yet.
bool Installer::ExecuteWithPriviledges(const std::string& /*command*/)
{
    return false;
}

}  // namespace Toravex::UpdateManager
