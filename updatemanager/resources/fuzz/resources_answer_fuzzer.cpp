// libFuzzer target for the resources service's answer: the input is the body of a 200 answer
// served on loopback, read as the update manager reads it: the JSON with its size and nesting
// bounds, the envelope ("total", "resources"), then the product description.
#include "CannedHttpServer.h"
#include "resources/HttpResourceClient.h"
#include "resources/ProductDescriptionFactory.h"
#include "resources/ProductResources.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using namespace Toravex::UpdateManager;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Toravex::Fuzzing::CannedHttpServer server;
    server.Answer("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(size) +
                  "\r\n\r\n" + std::string(reinterpret_cast<const char*>(data), size));

    const std::string sku = "TX-100";
    HttpResourceClient client;
    boost::property_tree::ptree answer;
    if (!client.Get(server.Url(ProductResources::CreatePath(sku, "linux", "latest")), answer, {}))
        return 0;
    const ProductResources resources(answer);
    if (!resources.IsValidResources())
        return 0;
    ProductDescription description;
    if (ProductDescriptionFactory().Create(sku, "1.0", resources.GetProductProperties(), description) &&
        description.sku != sku)
        std::abort();
    return 0;
}
