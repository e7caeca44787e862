#pragma once

#include <string>

namespace Toravex::PackageInstaller {

// `text` with every control character (a line break, an escape, DEL) written as "\xNN", so that a
// name from a package can never start a line of its own or steer a terminal.
std::string Printable(const std::string& text);

}  // namespace Toravex::PackageInstaller
