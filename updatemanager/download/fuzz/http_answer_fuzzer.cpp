// libFuzzer target for the HTTP client's reading of an answer: the input is the whole answer
// (status line, headers, body) as a server on loopback sends it, to a download resumed at a
// byte offset. It reaches Content-Length, Content-Range (206 and 416) and Location with up to
// five redirects back to the same server.
// Whatever the answer, the client ends, hands over exactly the announced length when it calls the
// body finished and never more, and never starts a body before the resource's first byte.
#include "CannedHttpServer.h"
#include "download/HttpClient.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

using Toravex::UpdateManager::HttpClient;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Toravex::Fuzzing::CannedHttpServer server;
    server.Answer(std::string(reinterpret_cast<const char*>(data), size));

    constexpr std::int64_t kResumeAt = 100;
    HttpClient client;
    client.StartingAt(kResumeAt).Setup(server.Url("/files/release.dmg"));
    std::ostringstream body;
    while (client.HasBytesToRead())
        client.Read(body);

    const std::int64_t received = static_cast<std::int64_t>(body.str().size());
    const std::int64_t announced = client.GetTotalLenght() - client.GetStart();  // -1: none
    if (client.GetStart() < 0 || (announced >= 0 && received > announced) ||
        (client.GetResult() == HttpClient::Finished && announced >= 0 && received != announced))
    {
        std::cerr << "http_answer_fuzzer: start " << client.GetStart() << ", announced " << announced
                  << ", received " << received << ", result " << client.GetResult() << std::endl;
        std::abort();
    }
    return 0;
}
