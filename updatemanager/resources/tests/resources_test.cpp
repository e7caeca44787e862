/*
 * Tests the path from a loopback HTTP answer through HttpResourceClient, ProductResources and
 * ProductDescriptionFactory. A case table drives each answer through the same three steps. It
 * checks the transfer result, envelope validity, creation, the chosen page link, the parsed size
 * and the captured output. Two further tests check that CreatePath leaves its texts unescaped, and
 * that the factory copies every optional member and leaves the description untouched for another
 * SKU.
 */
#include "resources/HttpResourceClient.h"
#include "resources/ProductDescriptionFactory.h"
#include "resources/ProductResources.h"
#include "testsupport/LogCapture.h"
#include "testsupport/LoopbackService.h"

#include <boost/property_tree/json_parser.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

using namespace Toravex::UpdateManager;
using namespace Toravex::Testing;
using testing::HasSubstr;

TEST(Resources, CreatePathPutsTheTextsInUnchanged)
{
    EXPECT_EQ(ProductResources::CreatePath("ABC_1", "mac", "latest"), "/api/resources/soft/ABC_1/mac/latest");
    // A slash and a blank in the SKU pass through as they are, so this SKU adds a path segment.
    EXPECT_EQ(ProductResources::CreatePath("a/b c", "linux", "latest"), "/api/resources/soft/a/b c/linux/latest");
}

namespace {

std::string Resource(const std::string& members)
{
    // These are the members Create requires apart from the page link. Extra members follow a
    // comma, so the result stays one JSON object.
    return R"({"product_sku": "ABC", "name": "Abc Synth", "permalink": "http://h/dl/Abc_1_2.dmg", "version": "1.2")" +
           (members.empty() ? "" : ", " + members) + "}";
}

std::string Answer(int total, const std::string& resources)
{
    // The total is written separately from the number of resources listed, so a case can make the
    // two disagree.
    return R"({"total": )" + std::to_string(total) + R"(, "resources": [)" + resources + "]}";
}

// A member holding `depth` nested arrays; inside a resource it sits 3 + depth levels deep.
std::string Nested(std::size_t depth)
{
    return R"("deep": )" + std::string(depth, '[') + std::string(depth, ']');
}

}  // namespace

TEST(Resources, AnswersBecomeDescriptions)
{
    const std::string links = R"("links": {"product_page": {"href": "http://h/abc"}})";
    struct Case
    {
        const char* what;
        std::optional<std::string> answer;  // empty: the service does not know the SKU (404)
        bool got;
        int result;
        bool valid;
        bool created;
        std::string pageLink;
        std::uint64_t size;
        std::string output;                 // a text on standard output (log lines included)
    };
    // Nested(61) puts the innermost array at level 64, the deepest accepted, and Nested(62) puts
    // it at 65. The quoted note holds eight brackets and an escaped quote that the depth count
    // skips. The over 1 MiB case is refused before the transfer finishes, so the test expects
    // None. Its output is matched only on the leading digits of the size.
    const std::vector<Case> cases = {
        {"complete", Answer(1, Resource(links + R"(, "size": 1234, "checksum": "0a1b", "platform_min_version": "10.7")")),
         true, HttpClient::Finished, true, true, "http://h/abc", 1234, ""},
        {"site link when links is absent", Answer(1, Resource(R"("resources_site_link": "http://site")")), true,
         HttpClient::Finished, true, true, "http://site", 0, ""},
        {"site link when href is empty",
         Answer(1, Resource(R"("links": {"product_page": {"href": ""}}, "resources_site_link": "http://site")")), true,
         HttpClient::Finished, true, true, "http://site", 0, ""},
        {"no page link at all", Answer(1, Resource("")), true, HttpClient::Finished, true, false, "", 0,
         "No such node (resources_site_link)\n"},
        {"size as text", Answer(1, Resource(links + R"(, "size": "12 MB")")), true, HttpClient::Finished, true, true,
         "http://h/abc", 0, ""},
        {"size with blanks", Answer(1, Resource(links + R"(, "size": " 77 ")")), true, HttpClient::Finished, true,
         true, "http://h/abc", 77, ""},
        {"sku in other letter case", Answer(1, R"({"product_sku": "abc"})"), true, HttpClient::Finished, true, false,
         "", 0, ""},
        {"missing version", Answer(1, R"({"product_sku": "ABC", "name": "n", "permalink": "p"})"), true,
         HttpClient::Finished, true, false, "", 0, "No such node (version)\n"},
        {"more resources than total", Answer(1, Resource(links) + ", " + Resource(links)), true,
         HttpClient::Finished, false, false, "", 0, "| Invalid resources: got 2 while total indicates 1\n"},
        {"empty resources", Answer(0, ""), true, HttpClient::Finished, false, false, "", 0, "| Resource is empty\n"},
        {"total not a number", R"({"total": "one", "resources": [{}]})", true, HttpClient::Finished, false, false, "",
         0, "| Error in resource parsing: "},
        {"no resources member", R"({"total": 1})", true, HttpClient::Finished, false, false, "", 0,
         "| Error in resource parsing: No such node (resources)"},
        {"not JSON", std::string("<html>oops</html>"), false, HttpClient::Finished, false, false, "", 0,
         "|  error | Invalid json format Response: "},
        {"nested 64 levels deep", Answer(1, Resource(links + ", " + Nested(61))), true, HttpClient::Finished, true,
         true, "http://h/abc", 0, ""},
        {"nested 65 levels deep", Answer(1, Resource(links + ", " + Nested(62))), false, HttpClient::Finished, false,
         false, "", 0, "|  error | Invalid json format Response: nesting deeper than 64 levels\n"},
        {"brackets inside strings", Answer(1, Resource(links + R"(, "note": "[[[{{\"[[[")" + ", " + Nested(61))),
         true, HttpClient::Finished, true, true, "http://h/abc", 0, ""},
        {"200 KB of brackets", std::string(200 * 1000, '['), false, HttpClient::Finished, false, false, "", 0,
         "nesting deeper than 64 levels"},
        {"over 1 MiB", Answer(1, Resource(links + R"(, "pad": ")" + std::string(1024 * 1024, 'x') + "\"")), false,
         HttpClient::None, false, false, "", 0, "|  error | Response too large: 1048"},
        {"unknown product", std::nullopt, false, HttpClient::None, false, false, "", 0, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        LoopbackService service;
        // Without a registered answer the service has nothing for the SKU, which gives the unknown
        // product case.
        if (c.answer)
            service.AddRawAnswer("ABC", *c.answer);

        // Captures update_manager messages from ProductResources and web errors from the client,
        // at the levels the expected outputs need.
        LogCapture log("update_manager=debug,web=error");
        HttpResourceClient client;
        boost::property_tree::ptree tree;
        // Each later step runs only when the one before it succeeded, so got, valid and created
        // are checked as a chain.
        const bool got = client.Get(service.Host() + ProductResources::CreatePath("ABC", "linux", "latest"), tree, {});
        std::optional<ProductResources> resources;
        ProductDescription description;
        bool created = false;
        if (got)
        {
            resources.emplace(tree);
            if (resources->IsValidResources())
                created = ProductDescriptionFactory().Create("ABC", "not_installed", resources->GetProductProperties(),
                                                             description);
        }
        // The text is collected after all three steps, so messages from any step, including the
        // factory's standard output, can be matched.
        const std::string output = log.Finish();

        EXPECT_EQ(got, c.got);
        EXPECT_EQ(client.GetResult(), c.result);
        EXPECT_EQ(resources && resources->IsValidResources(), c.valid);
        EXPECT_EQ(created, c.created);
        if (created)
        {
            EXPECT_EQ(description.sku, "ABC");
            EXPECT_EQ(description.localVersion, "not_installed");
            EXPECT_EQ(description.name, "Abc Synth");
            EXPECT_EQ(description.permalink, "http://h/dl/Abc_1_2.dmg");
            EXPECT_EQ(description.version, "1.2");
            EXPECT_EQ(description.productPageLink, c.pageLink);
            EXPECT_EQ(description.size, c.size);
        }
        // An empty expected output checks nothing, so a case with "" does not assert that the
        // output is silent.
        if (!c.output.empty())
        {
            EXPECT_THAT(output, HasSubstr(c.output));
        }
    }
}

TEST(Resources, FactoryFillsEveryField)
{
    // The "extra" member is not read by Create, which shows that unknown members are ignored.
    std::istringstream json(Resource(R"("links": {"product_page": {"href": "http://h/abc"}}, "size": 99,
        "checksum": "0a1b", "platform_min_version": "10.7", "platform_max_version": "10.9",
        "platform_display_version": "10.7 or later", "sha256": "2c26", "signature": "c2ln", "extra": true,
        "zchunk": "http://h/dl/Abc_1_2.dmg.zck", "zchunk_header_sha256": "9f00")"));
    boost::property_tree::ptree properties;
    boost::property_tree::read_json(json, properties);

    ProductDescription description;
    ASSERT_TRUE(ProductDescriptionFactory().Create("ABC", "1.0", properties, description));
    EXPECT_EQ(description.platformMinVersion, "10.7");
    EXPECT_EQ(description.platformMaxVersion, "10.9");
    EXPECT_EQ(description.platformDisplayVersion, "10.7 or later");
    EXPECT_EQ(description.checksum, "0a1b");
    EXPECT_EQ(description.sha256, "2c26");
    EXPECT_EQ(description.signature, "c2ln");
    EXPECT_EQ(description.zchunk, "http://h/dl/Abc_1_2.dmg.zck");
    EXPECT_EQ(description.zchunkHeaderSha256, "9f00");
    EXPECT_EQ(description.size, 99u);

    // A different SKU must return false before any field is assigned, so the preset name is kept
    // and sku stays empty.
    ProductDescription untouched;
    untouched.name = "kept";
    EXPECT_FALSE(ProductDescriptionFactory().Create("OTHER", "1.0", properties, untouched));
    EXPECT_EQ(untouched.name, "kept");
    EXPECT_EQ(untouched.sku, "");
}
