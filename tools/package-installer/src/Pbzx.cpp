#include "Pbzx.h"

#include "InstallError.h"

#include <lzma.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace Toravex::PackageInstaller {
namespace {

constexpr char kMagic[4] = {'p', 'b', 'z', 'x'};
constexpr unsigned char kXzMagic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
constexpr std::uint64_t kMoreChunks = 1u << 24;
// Chunks are a few MiB; anything far larger is a corrupt length, not something to allocate.
constexpr std::uint64_t kMaxChunk = 256u << 20;

std::uint64_t ReadBigEndian64(std::istream& in)
{
    std::array<unsigned char, 8> bytes{};
    if (!in.read(reinterpret_cast<char*>(bytes.data()), bytes.size()))
        throw InstallError("the pbzx stream is truncated");
    std::uint64_t value = 0;
    for (unsigned char byte : bytes)
        value = (value << 8) | byte;
    return value;
}

void DecodeXz(const std::vector<unsigned char>& chunk, std::ostream& out)
{
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_stream_decoder(&stream, UINT64_MAX, 0) != LZMA_OK)
        throw InstallError("the xz decoder cannot start");
    stream.next_in = chunk.data();
    stream.avail_in = chunk.size();
    std::array<unsigned char, 1 << 16> buffer{};
    lzma_ret status = LZMA_OK;
    while (status == LZMA_OK)
    {
        stream.next_out = buffer.data();
        stream.avail_out = buffer.size();
        // Every chunk is a whole stream, so the input ends here.
        status = lzma_code(&stream, LZMA_FINISH);
        out.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(buffer.size() - stream.avail_out));
    }
    const bool whole = status == LZMA_STREAM_END && stream.avail_in == 0;
    lzma_end(&stream);
    if (!whole)
        throw InstallError("a pbzx chunk is not a valid xz stream");
}

}  // namespace

bool IsPbzx(std::istream& in)
{
    char head[sizeof kMagic] = {};
    const bool match = in.read(head, sizeof head) && std::memcmp(head, kMagic, sizeof kMagic) == 0;
    in.clear();
    in.seekg(0);
    return match;
}

void UnwrapPbzx(std::istream& in, std::ostream& out)
{
    if (!IsPbzx(in))
        throw InstallError("not a pbzx stream");
    in.seekg(sizeof kMagic);
    std::uint64_t flags = ReadBigEndian64(in);
    std::vector<unsigned char> chunk;
    while (flags & kMoreChunks)
    {
        flags = ReadBigEndian64(in);
        const std::uint64_t length = ReadBigEndian64(in);
        if (length > kMaxChunk)
            throw InstallError("a pbzx chunk is implausibly large");
        chunk.resize(length);
        if (!in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(length)))
            throw InstallError("the pbzx stream is truncated");
        if (length >= sizeof kXzMagic && std::memcmp(chunk.data(), kXzMagic, sizeof kXzMagic) == 0)
            DecodeXz(chunk, out);
        else
            out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(length));
    }
    if (!out)
        throw InstallError("the unwrapped Payload cannot be written");
}

}  // namespace Toravex::PackageInstaller
