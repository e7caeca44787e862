/*
 * Tests Scanner from its JSON definition file down to the versions it reports. The first test runs
 * a table of definition files and checks whether the scanner is initialized, whether it holds SKU
 * "A", how many rules it has for it, and how often each log message appears. Further tests check
 * how a registry rule's key is stored, how location tokens are swapped in paths, and a full scan
 * of bundles in a temporary home folder. The helpers build the JSON as text and count log matches.
 */
#include "scanner/Scanner.h"
#include "testsupport/Bundle.h"
#include "testsupport/LogCapture.h"
#include "testsupport/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace fs = boost::filesystem;
using namespace Toravex::UpdateManager;
using namespace Toravex::Testing;
using testing::HasSubstr;

namespace {

// The rules are pasted in as raw JSON, so the caller must pass an array or object as text.
std::string Product(const std::string& sku, const std::string& rules, const std::string& name = "Demo")
{
    return R"({"name": ")" + name + R"(", "sku": ")" + sku + R"(", "rules": )" + rules + "}";
}

// `products` is pasted between the brackets, so several products must already be joined with ", ".
std::string Definitions(const std::string& products)
{
    return R"({"scanner": [)" + products + "]}";
}

// Gives 0 both when no definition exists and when the definition is empty; the hasA check tells
// these two apart.
std::size_t RuleCount(const Scanner& scanner, const std::string& sku)
{
    const VersionFinderSet* set = scanner.GetDefinition(sku);
    return set == nullptr ? 0 : set->Size();
}

// The search moves on by one character after each match, so overlapping matches are counted: "aaa"
// holds "aa" twice.
int Occurrences(const std::string& text, const std::string& part)
{
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

}  // namespace

TEST(Scanner, LoadsDefinitionFiles)
{
    struct Case
    {
        const char* what;
        std::optional<std::string> content;  // empty: no file at the path
        bool emptyPath;
        bool initialized;
        std::size_t rulesForA;               // finders held for SKU "A"
        bool hasA;
        std::vector<std::pair<std::string, int>> logged;  // log text and how often it appears
    };
    // An empty path gives a parse error, not the missing-file message. "{}" still counts as
    // initialized. Only "file" and "regkey" with two or three strings make rules. The entries {},
    // "text" and an object with both members give one rule together. A product without a sku is
    // skipped but others load; one without a name is rejected. Two entries with the same SKU pool
    // their rules, and objects work in place of arrays.
    const std::vector<Case> cases = {
        {"empty path", std::nullopt, true, false, 0, false,
         {{" Caught exception while parsing json file ", 1}, {"Could not find scanner definition file", 0}}},
        {"missing file", std::nullopt, false, false, 0, false, {{"Could not find scanner definition file: ", 1}}},
        {"not JSON", std::string("{scanner"), false, false, 0, false, {{" Caught exception while parsing json file ", 1}}},
        {"no scanner node", std::string("{}"), false, true, 0, false,
         {{"'scanner' node not found in scanner definition file: ", 1}}},
        {"empty rules", Definitions(Product("A", "[]")), false, true, 0, true, {{"0 scan rules to find A", 1}}},
        {"unknown kind", Definitions(Product("A", R"([{"files": "/x"}, {"file": "/y"}])")), false, true, 1, true,
         {{"Could not add Unknown Rule 'files'", 1}, {"1 scan rules to find A", 1}}},
        {"regkey with one string", Definitions(Product("A", R"([{"regkey": ["HKLM/Soft/Key"]}])")), false, true, 0, true,
         {{"Missing a string in RegkeyVersionFinder definition in json 'regkey'", 1},
          {"Could not add Unknown Rule 'regkey'", 1}}},
        {"regkey with two and three strings",
         Definitions(Product("A", R"([{"regkey": ["HKLM\\Soft\\Key", "v"]}, {"regkey": ["K", "v", "w"]}])")), false,
         true, 2, true, {{"Could not add Unknown Rule", 0}}},
        {"empty rule and further members",
         Definitions(Product("A", R"([{}, "text", {"file": "/a", "regkey": ["x"]}])")), false, true, 1, true,
         {{"Could not add Unknown Rule", 0}}},
        {"entry without sku", Definitions(R"({"name": "Nameless", "rules": []}, )" + Product("A", "[]")), false, true,
         0, true, {{"Bad scanner definition for product 'Nameless': ", 1}}},
        {"entry without name", Definitions(R"({"sku": "A", "rules": [{"file": "/a"}]})"), false, true, 0, false,
         {{"Bad scanner definition for product '': ", 1}}},
        {"same sku twice", Definitions(Product("A", R"([{"file": "/a"}])") + ", " + Product("A", R"([{"file": "/b"}])")),
         false, true, 2, true, {{"2 scan rules to find A", 1}}},
        {"scanner and rules as objects",
         R"({"scanner": {"x": {"name": "N", "sku": "A", "rules": {"r1": {"file": "/a"}}}}})", false, true, 1, true, {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        TempDir folder;
        // An empty path is the default fs::path, not a missing file inside the folder.
        const fs::path path = c.emptyPath ? fs::path() : folder / "definitions.json";
        if (c.content)
            WriteFile(path, *c.content);

        // The capture starts before the Scanner is built, because its constructor does the loading
        // and logging. Finish returns the text gathered so far.
        LogCapture log("update_manager=debug");
        const Scanner scanner(path);
        const std::string output = log.Finish();

        EXPECT_EQ(scanner.IsInitialized(), c.initialized);
        EXPECT_EQ(scanner.HasDefinition("A"), c.hasA);
        EXPECT_EQ(RuleCount(scanner, "A"), c.rulesForA);
        for (const auto& [text, count] : c.logged)
            EXPECT_EQ(Occurrences(output, text), count) << text << "\n" << output;
    }
}

// Shows that a registry rule is kept with its key split at the last slash or backslash, and that
// Scan still returns an empty pair because that finder never reports a find.
TEST(Scanner, RegkeyRuleIsStoredAndNeverFinds)
{
    TempDir folder;
    WriteFile(folder / "d.json", Definitions(Product("A", R"([{"regkey": ["HKLM\\Soft/Vendor\\Key", "v"]}])")));
    Scanner scanner(folder / "d.json");
    const auto& finder = dynamic_cast<const RegKeyVersionFinder&>(scanner.GetDefinition("A")->At(0));
    EXPECT_EQ(finder.GetKeyPath(), L"HKLM\\Soft/Vendor");
    EXPECT_EQ(finder.GetLeafName(), L"Key");
    EXPECT_EQ(scanner.Scan("A"), (std::pair<std::string, std::string>{}));
}

// TempHome supplies the home folder that "<user>" resolves to. "<pf64>" and "<pf86>" both map to
// "/Applications", and "<data>" maps to "/Library/" with its trailing slash. A token is swapped
// only when it is a whole "<...>" at the start.
TEST(Scanner, ReplacesKnownLocationTokens)
{
    TempHome home;
    const std::string h = home.Path().string();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<pf64>/Applications/X.app", "/Applications/X.app"},
        {"<pf86>/Applications/X.app", "/Applications/X.app"},
        {"<data>X/Y.bundle", "/Library/X/Y.bundle"},
        {"<user>Music/X", h + "/Music/X"},
        {"<pf32>/X", "<pf32>/X"},
        {"<user", "<user"},
        {"/plain/<user>", "/plain/<user>"},
        {"", ""},
    };
    for (const auto& [rule, expected] : cases)
        EXPECT_EQ(FileVersionFinder::ReplaceKnownLocation(rule), expected) << rule;

    // With HOME unset, the user folder falls back to "~/". HOME is saved and put back afterwards
    // so later tests still see it.
    const std::string saved = std::getenv("HOME");
    unsetenv("HOME");
    EXPECT_EQ(FileVersionFinder::ReplaceKnownLocation("<user>Music/X"), "~/Music/X");
    setenv("HOME", saved.c_str(), 1);
}

// Runs a full scan over bundles in a temporary home. It checks single-SKU and full scans, the
// stored path of a resolved rule, and the log lines and timing output of a complete scan.
TEST(Scanner, FindsInstalledBundleVersions)
{
    TempHome home;
    const fs::path apps = home.Path() / "Applications";
    WriteBundle(apps / "Demo Synth.app", "2.1.0.17", PlistFormat::Binary);
    WriteBundle(apps / "NoVersion.app", std::nullopt);
    // Two.app's "3.0" has too few parts, so SECOND must fall through to Three.app.
    WriteBundle(apps / "Two.app", "3.0");
    WriteBundle(apps / "Three.app", "3.0.1");
    WriteBundle(apps / "Partial.app", "1.2.3.x");

    // The "<pf64>" rule is stored as "/Applications/Demo Synth.app"; the found version comes from
    // the bundle under the temporary home. The registry rule adds to the rule count of 3 but never
    // finds anything.
    const std::string demo =
        R"([{"file": "<pf64>/Applications/Demo Synth.app"}, {"file": "<user>Applications/Demo Synth.app"},
            {"regkey": ["HKLM/Software/Demo", "Version", "x"]}])";
    WriteFile(home.Path() / "d.json",
              Definitions(Product("DEMO_SYNTH", demo) + ", " +
                          Product("UNKNOWN", R"([{"file": "<user>Applications/NoVersion.app"},
                                                 {"file": "<user>Applications/Gone.app"}])") + ", " +
                          Product("SECOND", R"([{"file": "<user>Applications/Two.app"},
                                                {"file": "<user>Applications/Three.app"}])") + ", " +
                          Product("PARTIAL", R"([{"file": "<user>Applications/Partial.app"}])") + ", " +
                          Product("ABSENT", R"([{"file": "<user>Applications/Gone.app"}])")));

    LogCapture log("update_manager=debug,timing=notice");
    Scanner scanner(home.Path() / "d.json");
    const auto demoFound = scanner.Scan("DEMO_SYNTH");
    // The full scan leaves out ABSENT, whose only bundle does not exist. It reports UNKNOWN as
    // "unknown" because its bundle exists with no version, and PARTIAL as the "1.2.3" written
    // before its read failed.
    const auto all = scanner.Scan();
    const std::string output = log.Finish();

    EXPECT_EQ(dynamic_cast<const FileVersionFinder&>(scanner.GetDefinition("DEMO_SYNTH")->At(0)).GetPath(),
              "/Applications/Demo Synth.app");
    EXPECT_EQ(demoFound, std::make_pair(std::string("DEMO_SYNTH"), std::string("2.1.0.17")));
    EXPECT_EQ(scanner.Scan("UNKNOWN"), std::make_pair(std::string("UNKNOWN"), std::string("unknown")));
    // A SKU with no existing item and a SKU with no definition both give an empty pair.
    EXPECT_EQ(scanner.Scan("ABSENT"), (std::pair<std::string, std::string>{}));
    EXPECT_EQ(scanner.Scan("NOT_DEFINED"), (std::pair<std::string, std::string>{}));

    const std::map<std::string, std::string> expected = {
        {"DEMO_SYNTH", "2.1.0.17"}, {"PARTIAL", "1.2.3"}, {"SECOND", "3.0.1"}, {"UNKNOWN", "unknown"}};
    EXPECT_EQ(all, expected);

    EXPECT_THAT(output, HasSubstr("3 scan rules to find DEMO_SYNTH"));
    EXPECT_THAT(output, HasSubstr("Searching for DEMO_SYNTH\n"));
    EXPECT_THAT(output, HasSubstr("Found DEMO_SYNTH/2.1.0.17\n"));
    EXPECT_THAT(output, HasSubstr("FileVersion: Found version 2.1.0.17 for item " + (apps / "Demo Synth.app").string()));
    // This message comes from sets where no finder gave a version, such as UNKNOWN and ABSENT.
    EXPECT_THAT(output, HasSubstr("VersionFinderSet: Didn't find any version number."));
    EXPECT_THAT(output, HasSubstr("Complete Scan\n"));
    EXPECT_THAT(output, testing::MatchesRegex("(.|\n)*timing \\| notice \\| Complete Scan : [0-9]+ ms\n(.|\n)*"));
}
