// libFuzzer target for the release statement's parser: any bytes. Whatever parses must be the
// canonical text of what it parsed, and complete; nothing else may parse.
#include "basictools/ReleaseStatement.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto statement = Toravex::ReleaseStatement::Parse(text);
    if (statement && (!statement->IsComplete() || statement->Text() != text))
        std::abort();
    return 0;
}
