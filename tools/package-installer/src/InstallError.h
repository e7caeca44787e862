#pragma once

#include <stdexcept>
#include <string>

namespace Toravex::PackageInstaller {

// Why an install stops. Raised anywhere inside the installer; Install() turns it into its Result.
class InstallError : public std::runtime_error
{
public:
    explicit InstallError(const std::string& cause) : std::runtime_error(cause) {}
};

}  // namespace Toravex::PackageInstaller
