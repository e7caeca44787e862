// The package installer: installs a flat package, or a tar or zip release, into a target folder.
// The privileged helper runs it as root; it installs as whoever runs it.
#include "packageinstall/PackageInstaller.h"

#include "Text.h"

#include <cstdlib>
#include <iostream>
#include <string>

namespace {

// Printed to stdout by --help, -help or -h, which end the run with status 0 as soon as the loop
// reaches them, so an option before them is still checked first.
constexpr const char* kUsage =
    "Usage: package-installer [-verboseR] [-size-limit BYTES] -target DIR -pkg PKG\n"
    "       package-installer -recover -target DIR\n"
    "\n"
    "Installs PKG into the existing folder DIR. PKG is a flat package (a component package, whose\n"
    "Payload goes under DIR + its install-location, or a product archive, whose components are\n"
    "installed in the order that its Distribution names them) or a tar or zip archive, extracted\n"
    "as it is under DIR. The whole package is checked before anything is written, and it is\n"
    "installed all or nothing; a run that was killed is rolled back when the next one starts.\n"
    "Packaged scripts are not run.\n"
    "  -verboseR   print progress: \"installer:PHASE:...\" and \"installer:%N\" lines\n"
    "  -target DIR the folder to install into\n"
    "  -pkg PKG    the package to install\n"
    "  -size-limit BYTES  refuse packages whose files declare more (default 8 GiB)\n"
    "  -recover    only make DIR consistent: roll back an installation that was killed, and\n"
    "              remove what it left\n"
    "  --help      show this text\n"
    "Exit status: 0 when every payload was installed (with -recover: when DIR is consistent),\n"
    "1 when the install failed, 2 on a usage error.\n";

// Writes one line to stderr and returns 2, the usage exit status, which main passes on as it is.
int UsageError(const std::string& problem)
{
    std::cerr << "package-installer: " << problem << " (see --help)" << std::endl;
    return 2;
}

}  // namespace

int main(int argc, char* argv[])
{
    Toravex::PackageInstaller::Request request;
    bool recover = false;
    // Options are read in order; a repeated -target, -pkg or -size-limit replaces the earlier
    // value.
    for (int i = 1; i < argc; ++i)
    {
        const std::string option = argv[i];
        if (option == "--help" || option == "-help" || option == "-h")
        {
            std::cout << kUsage;
            return 0;
        }
        // Checked before the branches that take argv[++i], so an option that needs a value and
        // comes last gives "needs a value" instead of reading past the last argument.
        const bool valued = option == "-target" || option == "-pkg" || option == "-size-limit";
        if (option == "-verboseR")
            request.verbose = true;
        else if (option == "-recover")
            recover = true;
        else if (valued && i + 1 >= argc)
            return UsageError(option + " needs a value");
        else if (option == "-target")
            request.target = argv[++i];
        else if (option == "-pkg")
            request.package = argv[++i];
        else if (option == "-size-limit")
        {
            const std::string value = argv[++i];
            char* end = nullptr;
            request.sizeLimit = std::strtoull(value.c_str(), &end, 10);
            // strtoull accepts a leading '-' and negates the number, so "-1" would become the
            // largest value; the sign is refused here. Trailing text such as "8G" leaves end on
            // 'G', and 0 is refused, so only positive decimal counts pass.
            if (value.empty() || value.front() == '-' || *end != '\0' || request.sizeLimit == 0)
                return UsageError("-size-limit needs a positive number of bytes");
        }
        else
            return UsageError("unknown option " + Toravex::PackageInstaller::Printable(option));
    }
    if (recover)
    {
        // Checked after every option is read, so -recover may come anywhere; it needs -target and
        // refuses -pkg.
        if (request.target.empty() || !request.package.empty())
            return UsageError("-recover takes -target alone");
        const auto result = Toravex::PackageInstaller::Recover(request.target, std::cout);
        // For a recovery, installed means the target is consistent.
        if (!result.installed)
            std::cerr << "package-installer: " << result.error << std::endl;
        return result.installed ? 0 : 1;
    }
    if (request.target.empty() || request.package.empty())
        return UsageError("-target and -pkg are required");
    // The tests' kill points; the privileged helper runs the installer in a clean environment.
    if (const char* killAt = std::getenv("TORAVEX_INSTALLER_KILL_AT"))
        request.killAt = killAt;

    const auto result = Toravex::PackageInstaller::Install(request, std::cout);
    if (!result.installed)
    {
        // The package path comes from the command line and is escaped so it can't break this
        // message into more than one line.
        std::cerr << "package-installer: " << Toravex::PackageInstaller::Printable(request.package.string()) << ": "
                  << result.error << std::endl;
        return 1;
    }
    return 0;
}
