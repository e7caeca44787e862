#include "basictools/sharedobject.h"

#include "basictools/stlutils.h"
#include "platform/BundleVersion.h"
#include "platform/Process.h"

#include <cctype>
#include <iostream>
#include <stdexcept>
#include <vector>

namespace Toravex {

std::string GetDyLibFullPath()
{
    const std::string path = Platform::ImagePathOf(reinterpret_cast<const void*>(&GetDyLibFullPath));
    if (path.empty())
    {
        std::cerr << "dladdr failed\n";
        return {};
    }
    return stlutils::replace_all(path, "/./", "/");
}

namespace SharedObject {

namespace {

// Leading white space skipped, the leading digits taken, the rest ignored. A sign is refused:
// the conversion would wrap "-2" round to a huge number.
bool ReadNumber(const std::string& part, unsigned long& number)
{
    const std::size_t first = part.find_first_not_of(" \t\n\v\f\r");
    if (first == std::string::npos || !std::isdigit(static_cast<unsigned char>(part[first])))
        return false;
    try
    {
        number = std::stoul(part, nullptr, 10);
        return true;
    }
    catch (const std::logic_error&)  // no leading digit, or out of range
    {
        return false;
    }
}

}  // namespace

bool GetBundleVersionMac(const std::string& bundlePath, std::string& version)
{
    std::string text;
    if (!Platform::ReadBundleVersion(bundlePath, text))
        return false;

    std::vector<std::string> parts;
    stlutils::tokenize(text, parts, ".");
    if (parts.size() < 3)
        return false;

    unsigned long numbers[3] = {};
    for (int i = 0; i < 3; ++i)
        if (!ReadNumber(parts[i], numbers[i]))
            return false;
    version = std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." + std::to_string(numbers[2]);

    if (parts.size() >= 4)
    {
        unsigned long fourth = 0;
        if (!ReadNumber(parts[3], fourth))
            return false;
        version += "." + std::to_string(fourth);
    }
    return true;
}

}  // namespace SharedObject

}  // namespace Toravex
