#pragma once

#include <string>
#include <vector>

namespace Toravex::PackageInstaller {

// The install-location of a component's PackageInfo; "/" when it names none.
// Throws InstallError when the XML cannot be read.
std::string InstallLocation(const std::string& packageInfo);

// The component file names ("a.pkg") that a product archive's Distribution installs, in its
// order: each pkg-ref id in the order of its first appearance, resolved through the pkg-ref that
// carries its reference ("#a.pkg", percent-encoded); ids without a reference name no component.
// Throws InstallError when the XML cannot be read or a reference is not a plain file name.
std::vector<std::string> DistributionComponents(const std::string& distribution);

}  // namespace Toravex::PackageInstaller
