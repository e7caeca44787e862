/*
 * Unwraps a pbzx stream onto an output stream. The stream holds a 4-byte magic and a 64-bit
 * big-endian flags word, then chunks that each carry their own flags and length. Another chunk
 * follows while the last flags read have bit 24 set. Chunks starting with the xz magic go through
 * DecodeXz with a fresh CXzDecoder, and other chunks are copied raw. One running byte count,
 * shared across all chunks, enforces the caller's limit.
 */
#include "Pbzx.h"

#include "InstallError.h"
#include "Limits.h"

#include <lzma.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace Toravex::PackageInstaller {
namespace {

constexpr char kMagic[4] = {'p', 'b', 'z', 'x'};
constexpr unsigned char kXzMagic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
// Bit 24 of a flags word means another chunk follows.
constexpr std::uint64_t kMoreChunks = 1u << 24;
// Chunks are a few MiB; anything far larger is a corrupt length, not something to allocate.
constexpr std::uint64_t kMaxChunk = 256u << 20;

// The most significant byte comes first, so 00 00 00 00 01 00 00 00 reads as 1 << 24.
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

// An xz decoder whose memory is released on every path out.
class CXzDecoder
{
public:
    CXzDecoder()
    {
        // A hostile chunk header may ask for a dictionary of gigabytes.
        if (lzma_stream_decoder(&mStream, kXzMemoryLimit, 0) != LZMA_OK)
            throw InstallError("the xz decoder cannot start");
    }
    ~CXzDecoder() { lzma_end(&mStream); }
    CXzDecoder(const CXzDecoder&) = delete;
    CXzDecoder& operator=(const CXzDecoder&) = delete;

    lzma_stream& Stream() { return mStream; }

private:
    // LZMA_STREAM_INIT must be in place before lzma_stream_decoder sets the stream up.
    lzma_stream mStream = LZMA_STREAM_INIT;
};

// Decodes one chunk onto `out`, counting its bytes into `written`.
void DecodeXz(const std::vector<unsigned char>& chunk, std::ostream& out, std::uintmax_t& written, std::uintmax_t limit)
{
    // Each chunk is its own xz stream, so each gets a new decoder.
    CXzDecoder decoder;
    lzma_stream& stream = decoder.Stream();
    stream.next_in = chunk.data();
    stream.avail_in = chunk.size();
    std::array<unsigned char, 1 << 16> buffer{};
    lzma_ret status = LZMA_OK;
    // Each pass refills the 64 KiB buffer. The loop ends on LZMA_STREAM_END or on any error
    // status.
    while (status == LZMA_OK)
    {
        stream.next_out = buffer.data();
        stream.avail_out = buffer.size();
        // Every chunk is a whole stream, so the input ends here.
        status = lzma_code(&stream, LZMA_FINISH);
        const std::size_t produced = buffer.size() - stream.avail_out;
        // The count is checked before writing, so the bytes written never exceed limit.
        if ((written += produced) > limit)
            throw InstallError("the unwrapped Payload is larger than " + std::to_string(limit) + " bytes");
        out.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(produced));
    }
    if (status == LZMA_MEMLIMIT_ERROR)
        throw InstallError("a pbzx chunk needs more than " + std::to_string(kXzMemoryLimit >> 20) + " MiB to decode");
    // Input left over after the stream end means trailing bytes inside the chunk.
    if (status != LZMA_STREAM_END || stream.avail_in != 0)
        throw InstallError("a pbzx chunk is not a valid xz stream");
}

}  // namespace

bool IsPbzx(std::istream& in)
{
    char head[sizeof kMagic] = {};
    const bool match = in.read(head, sizeof head) && std::memcmp(head, kMagic, sizeof kMagic) == 0;
    // clear resets the failure a short read leaves behind, and seekg(0) rewinds, so the caller
    // sees the stream from its start.
    in.clear();
    in.seekg(0);
    return match;
}

void UnwrapPbzx(std::istream& in, std::ostream& out, std::uintmax_t limit)
{
    std::uintmax_t written = 0;
    if (!IsPbzx(in))
        throw InstallError("not a pbzx stream");
    // IsPbzx rewound the stream, so the magic is skipped again here.
    in.seekg(sizeof kMagic);
    std::uint64_t flags = ReadBigEndian64(in);
    std::vector<unsigned char> chunk;
    while (flags & kMoreChunks)
    {
        // Each chunk's own flags replace the previous ones and decide whether another chunk
        // follows.
        flags = ReadBigEndian64(in);
        const std::uint64_t length = ReadBigEndian64(in);
        if (length > kMaxChunk)
            throw InstallError("a pbzx chunk is implausibly large");
        // The buffer is reused across chunks and only resized.
        chunk.resize(length);
        if (!in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(length)))
            throw InstallError("the pbzx stream is truncated");
        if (length >= sizeof kXzMagic && std::memcmp(chunk.data(), kXzMagic, sizeof kXzMagic) == 0)
            DecodeXz(chunk, out, written, limit);
        else if ((written += length) > limit)
            throw InstallError("the unwrapped Payload is larger than " + std::to_string(limit) + " bytes");
        else
            out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(length));
    }
    // Write failures are checked once, after every chunk has been written.
    if (!out)
        throw InstallError("the unwrapped Payload cannot be written");
}

}  // namespace Toravex::PackageInstaller
