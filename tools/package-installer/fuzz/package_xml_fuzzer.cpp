// libFuzzer target for the XML that a flat package carries: the input is read both as a
// component's PackageInfo and as a product archive's Distribution. Either refuses it with
// InstallError or gives an answer that stays inside the package.
#include "InstallError.h"
#include "PackageXml.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using namespace Toravex::PackageInstaller;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string xml(reinterpret_cast<const char*>(data), size);
    try
    {
        InstallLocation(xml);
    }
    catch (const InstallError&)
    {
    }
    try
    {
        // Each component is a file of the package itself: never a path, never "." or "..".
        for (const auto& name : DistributionComponents(xml))
            if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
                std::abort();
    }
    catch (const InstallError&)
    {
    }
    return 0;
}
