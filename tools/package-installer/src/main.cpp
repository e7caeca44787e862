// The package installer: installs a flat package, or a tar or zip release, into a target folder.
// The privileged helper runs it as root; it installs as whoever runs it.
#include "packageinstall/PackageInstaller.h"

#include <iostream>
#include <string>

namespace {

constexpr const char* kUsage =
    "Usage: package-installer [-verboseR] -target DIR -pkg PKG\n"
    "\n"
    "Installs PKG into the existing folder DIR. PKG is a flat package (a component package, whose\n"
    "Payload goes under DIR + its install-location, or a product archive, whose components are\n"
    "installed in the order that its Distribution names them) or a tar or zip archive, extracted\n"
    "as it is under DIR. The whole package is checked before anything is written. Packaged scripts\n"
    "are not run.\n"
    "  -verboseR   print progress: \"installer:PHASE:...\" and \"installer:%N\" lines\n"
    "  -target DIR the folder to install into\n"
    "  -pkg PKG    the package to install\n"
    "  --help      show this text\n"
    "Exit status: 0 when every payload was installed, 1 when the install failed, 2 on a usage error.\n";

int UsageError(const std::string& problem)
{
    std::cerr << "package-installer: " << problem << " (see --help)" << std::endl;
    return 2;
}

}  // namespace

int main(int argc, char* argv[])
{
    Toravex::PackageInstaller::Request request;
    for (int i = 1; i < argc; ++i)
    {
        const std::string option = argv[i];
        if (option == "--help" || option == "-help" || option == "-h")
        {
            std::cout << kUsage;
            return 0;
        }
        if (option == "-verboseR")
            request.verbose = true;
        else if ((option == "-target" || option == "-pkg") && i + 1 < argc)
            (option == "-target" ? request.target : request.package) = argv[++i];
        else if (option == "-target" || option == "-pkg")
            return UsageError(option + " needs a value");
        else
            return UsageError("unknown option " + option);
    }
    if (request.target.empty() || request.package.empty())
        return UsageError("-target and -pkg are required");

    const auto result = Toravex::PackageInstaller::Install(request, std::cout);
    if (!result.installed)
    {
        std::cerr << "package-installer: " << request.package.string() << ": " << result.error << std::endl;
        return 1;
    }
    return 0;
}
