#pragma once

#include <string>

namespace Toravex {

// Places that scanner rules and downloads refer to.
enum Location
{
    LibraryData = 0,
    ProgramFilesX86 = 1,
    ProgramFiles64 = 2,
    Desktop = 3,
    Downloads = 4,
    User = 5,
    Root = 6
};

// The location's folder text ("~/Downloads/", "/Library/", ...), with a leading "~" replaced by
// $HOME when it is set. Program-files locations have no folder here (empty text). False, and
// `text` untouched, for a value outside the enumeration.
bool GetLocation(Location location, std::string& text);

// "~" at the start of `text` replaced by $HOME when it is set; otherwise `text` unchanged.
std::string ExpandHome(const std::string& text);

}  // namespace Toravex
