/*
 * Maps scanner and download locations to folder text and expands a leading "~" from $HOME.
 */
#include "basictools/location.h"

#include <cstdlib>

namespace Toravex {

std::string ExpandHome(const std::string& text)
{
    const char* home = std::getenv("HOME");
    // Only the first character is tested, so "~x" becomes "$HOMEx"; without HOME, the "~" stays in
    // the text.
    if (text.empty() || text.front() != '~' || home == nullptr)
        return text;
    return home + text.substr(1);
}

bool GetLocation(Location location, std::string& text)
{
    // Indexed by the enumeration's value, so its order must follow Location; empty entries come
    // back as "", since ExpandHome leaves empty text alone.
    static const char* const kTexts[] = {"/Library/", "", "", "~/Desktop/", "~/Downloads/", "~/", "/"};
    const int index = static_cast<int>(location);
    // Guards the table index, since a Location can be cast from any int.
    if (index < 0 || index > Root)
        return false;
    text = ExpandHome(kTexts[index]);
    return true;
}

}  // namespace Toravex
