// libFuzzer target for the pbzx unwrapper: any bytes are unwrapped or refused with InstallError.
// The output is thrown away, so a chunk that expands hugely costs time, not memory.
#include "InstallError.h"
#include "Pbzx.h"

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>

namespace {

class CDiscardingBuf : public std::streambuf
{
protected:
    std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    CDiscardingBuf sink;
    std::ostream out(&sink);
    try
    {
        // A bound like the installer's own, small enough that a run never waits on a decompression bomb.
        Toravex::PackageInstaller::UnwrapPbzx(in, out, std::uintmax_t(64) << 20);
    }
    catch (const Toravex::PackageInstaller::InstallError&)
    {
    }
    return 0;
}
