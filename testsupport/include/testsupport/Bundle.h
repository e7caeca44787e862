#pragma once

#include <boost/filesystem/path.hpp>

#include <optional>
#include <string>

namespace Toravex::Testing {

enum class PlistFormat { Xml, Binary };

// Makes a bundle folder whose Info.plist (under Contents/ unless `topLevel`) holds
// CFBundleVersion = `version`, or no such key when `version` is empty.
void WriteBundle(const boost::filesystem::path& bundle, const std::optional<std::string>& version,
                 PlistFormat format = PlistFormat::Xml, bool topLevel = false);

}  // namespace Toravex::Testing
