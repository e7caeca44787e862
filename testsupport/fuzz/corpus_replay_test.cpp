// Feeds every file of a fuzzer's corpus (FUZZ_CORPUS) to its entry function, so that the suite
// keeps each input that once made a fuzzer fail. A failure aborts the program, or shows up in a
// sanitizer build as its report.
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fs = boost::filesystem;

TEST(FuzzCorpus, EveryInputIsHandled)
{
    std::vector<fs::path> files(fs::directory_iterator(FUZZ_CORPUS), fs::directory_iterator{});
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty()) << "no corpus in " << FUZZ_CORPUS;
    for (const auto& file : files)
    {
        std::ifstream in(file.string(), std::ios::binary);
        const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // An entry function returns 0 or aborts, so the last name printed is the input that failed.
        std::cerr << "replaying " << file.filename().string() << std::endl;
        EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0)
            << file;
    }
}
