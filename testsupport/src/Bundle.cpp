/*
 * Builds a small Info.plist dictionary with libplist, turns it into XML or binary plist bytes, and
 * writes them into the bundle folder after creating that folder.
 */
#include "testsupport/Bundle.h"

#include "testsupport/TempDir.h"

#include <boost/filesystem/operations.hpp>
#include <plist/plist.h>

namespace Toravex::Testing {

void WriteBundle(const boost::filesystem::path& bundle, const std::optional<std::string>& version,
                 PlistFormat format, bool topLevel)
{
    const auto folder = topLevel ? bundle : bundle / "Contents";
    boost::filesystem::create_directories(folder);

    plist_t root = plist_new_dict();
    plist_dict_set_item(root, "CFBundleName", plist_new_string("Test"));
    if (version)
        plist_dict_set_item(root, "CFBundleVersion", plist_new_string(version->c_str()));
    char* data = nullptr;
    uint32_t length = 0;
    if (format == PlistFormat::Xml)
        plist_to_xml(root, &data, &length);
    else
        plist_to_bin(root, &data, &length);
    // The buffer is copied into a string before it is released, and it is released with the free
    // call that matches the format that made it.
    WriteFile(folder / "Info.plist", std::string(data, length));
    if (format == PlistFormat::Xml)
        plist_to_xml_free(data);
    else
        plist_to_bin_free(data);
    plist_free(root);
}

}  // namespace Toravex::Testing
