// libFuzzer target for the helper's request check: any bytes, against a fixed installer path.
// Whatever is accepted must be exactly the installer command on an absolute path.
#include "Request.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::string kInstaller = "/usr/libexec/toravex-updater/package-installer";
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto request = Toravex::Helper::ParseRequest(text, kInstaller);
    if (request.accepted && (request.package.empty() || request.package.front() != '/' ||
                             text != "run " + kInstaller + " -verboseR -target / -pkg " + request.package))
        std::abort();
    if (request.accepted == request.reason.empty())
        return 0;
    std::abort();
}
