#include "basictools/sharedobject.h"

#include "basictools/stlutils.h"
#include "platform/Process.h"

#include <iostream>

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

}  // namespace Toravex
