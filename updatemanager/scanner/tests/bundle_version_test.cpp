/*
 * Checks GetBundleVersionMac against bundles written into a temporary folder. The first test runs
 * a table of CFBundleVersion values, stored in XML or binary plists either under Contents/ or at
 * the bundle's top. For each one it checks the return value and what `version` holds afterwards.
 * The second test covers inputs that must fail: a missing path, a plain file, a number in place of
 * a string, and a file that is not a plist. Through all of these the caller's text must stay
 * untouched.
 */
#include "basictools/sharedobject.h"
#include "testsupport/Bundle.h"
#include "testsupport/TempDir.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

using namespace Toravex::Testing;
using Toravex::SharedObject::GetBundleVersionMac;

TEST(BundleVersion, ReadsCfBundleVersionAsDottedNumbers)
{
    struct Case
    {
        // `stored` is the CFBundleVersion text written into the plist.
        std::optional<std::string> stored;  // empty: the key is absent
        PlistFormat format;
        bool topLevel;                      // Info.plist beside the bundle's top, not in Contents/
        bool ok;
        std::string version;                // what `version` holds afterwards
    };
    // The table pins down the rules. Leading zeros are dropped ("01" becomes 1), at most four
    // parts are kept, and text after a part's digits ends it ("3b7" gives 3). Empty parts and a
    // leading space are skipped. Fewer than three numbers, a sign, a letter or an overlong number
    // fail and leave "before". A bad fourth part fails after the first three are already written.
    // A 29-byte value passes where the same value at 30 bytes fails.
    const std::vector<Case> cases = {
        {"1.2.3", PlistFormat::Xml, false, true, "1.2.3"},
        {"01.2.30", PlistFormat::Binary, false, true, "1.2.30"},
        {"1.2.3.4.5", PlistFormat::Xml, true, true, "1.2.3.4"},
        {"1.2.3b7", PlistFormat::Binary, true, true, "1.2.3"},
        {"..1..2..3..", PlistFormat::Xml, false, true, "1.2.3"},
        {" 4.5.6", PlistFormat::Xml, false, true, "4.5.6"},
        {"1.2.3.x", PlistFormat::Xml, false, false, "1.2.3"},  // the three-part form stays
        {"1.2", PlistFormat::Xml, false, false, "before"},
        {"a.2.3", PlistFormat::Xml, false, false, "before"},
        {"1.-2.3", PlistFormat::Xml, false, false, "before"},
        {"1.+2.3", PlistFormat::Xml, false, false, "before"},
        {"1.2.3.-4", PlistFormat::Xml, false, false, "1.2.3"},
        {"1.2.99999999999999999999999", PlistFormat::Xml, false, false, "before"},
        {"1.2.3.4.5.6.7.8.9.10.11.12.13", PlistFormat::Xml, false, true, "1.2.3.4"},     // 29 bytes
        {"1.2.3.4.5.6.7.8.9.10.11.12.134", PlistFormat::Xml, false, false, "before"},    // 30 bytes
        {std::nullopt, PlistFormat::Xml, false, false, "before"},
    };
    for (const auto& c : cases)
    {
        // Labels each failure with the stored value, so a failed case can be told apart in the
        // loop.
        SCOPED_TRACE(c.stored.value_or("<absent>"));
        TempDir folder;
        WriteBundle(folder / "My App.app", c.stored, c.format, c.topLevel);
        // The "before" seed shows whether a call wrote anything into `version`.
        std::string version = "before";
        EXPECT_EQ(GetBundleVersionMac((folder / "My App.app").string(), version), c.ok);
        EXPECT_EQ(version, c.version);
    }
}

TEST(BundleVersion, FailsWithoutAReadableStringValue)
{
    TempDir folder;
    std::string version = "before";
    EXPECT_FALSE(GetBundleVersionMac((folder / "missing.app").string(), version));

    WriteFile(folder / "plain-file", "not a bundle");
    EXPECT_FALSE(GetBundleVersionMac((folder / "plain-file").string(), version));

    // A CFBundleVersion stored as an integer is not read, even though its value is numeric.
    boost::filesystem::create_directories(folder / "Number.app" / "Contents");
    WriteFile(folder / "Number.app" / "Contents" / "Info.plist",
              "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleVersion</key>"
              "<integer>123</integer></dict></plist>");
    EXPECT_FALSE(GetBundleVersionMac((folder / "Number.app").string(), version));

    boost::filesystem::create_directories(folder / "Garbage.app");
    WriteFile(folder / "Garbage.app" / "Info.plist", "not a plist at all");
    EXPECT_FALSE(GetBundleVersionMac((folder / "Garbage.app").string(), version));
    // Checked once after all four failures: none of them wrote into `version`.
    EXPECT_EQ(version, "before");
}
