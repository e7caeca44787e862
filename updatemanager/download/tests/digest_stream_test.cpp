/*
 * Checks DigestingStreamBuf, a stream buffer that passes writes on to a target buffer and feeds
 * the same bytes to a CDigest. The caller writes through an ostream over it, calls its Finish,
 * then finishes the CDigest and compares hashes. One test appends a pattern to an existing file in
 * uneven pieces and expects the file and digest to match a one-shot digest. The other uses a
 * target that takes only 300000 bytes and expects the stream to go bad and the digest to cover
 * only those bytes.
 */
#include "DigestingStreamBuf.h"

#include "basictools/CDigest.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

using namespace Toravex;
using namespace Toravex::UpdateManager;
using namespace Toravex::Testing;

TEST(DigestingStreamBuf, FileAndDigestGetEveryByteInOrder)
{
    // The content is three bytes over 1 MiB, so the last write ends off any chunk boundary.
    const std::string content = PatternContent(1024 * 1024 + 3);
    CDigest whole(true);
    whole.Update(content.data(), content.size());
    whole.Finish();

    // Pieces that end inside, at, and across the 256 KiB chunks.
    const std::vector<std::vector<std::size_t>> splits = {
        {content.size()},
        {1, 8192, 300000, 262144, 262144},
        {262144, 262143, 1, 524288},
        {0, 7, 8192, 8192},
    };
    TempDir dir;
    for (const auto& split : splits)
    {
        const boost::filesystem::path path = dir / "out.bin";
        WriteFile(path, content.substr(0, 10));  // appended to, as a resumed download is
        CDigest digest(true);
        digest.Update(content.data(), 10);
        std::size_t at = 10;
        {
            std::filebuf file;
            file.open(path.string(), std::ios::out | std::ios::binary | std::ios::app);
            DigestingStreamBuf digesting(file, digest);
            std::ostream out(&digesting);
            for (std::size_t piece : split)
            {
                // Each piece is clamped to what remains. In the third split the 10 bytes already
                // written push the total over, so its last piece shrinks from 524288 to 524281
                // bytes.
                piece = std::min(piece, content.size() - at);
                out.write(content.data() + at, static_cast<std::streamsize>(piece));
                at += piece;
                // tellp is expected to count the 10 bytes the file already had, so positions
                // follow the appended file.
                EXPECT_EQ(static_cast<std::size_t>(out.tellp()), at);
            }
            out.write(content.data() + at, static_cast<std::streamsize>(content.size() - at));
            digesting.Finish();
        }
        digest.Finish();
        EXPECT_EQ(digest.Md5Hex(), whole.Md5Hex());
        EXPECT_EQ(digest.Sha256Hex(), whole.Sha256Hex());
        EXPECT_EQ(ReadFile(path), content);
    }
}

namespace {

// Takes at most `room` bytes in all, as a full disk does.
class FullTarget : public std::stringbuf
{
public:
    explicit FullTarget(std::size_t room) : mRoom(room) {}

protected:
    std::streamsize xsputn(const char* data, std::streamsize size) override
    {
        // Returning fewer bytes than asked is how the refusal shows, and ostream::write then sets
        // badbit.
        const std::streamsize taken = std::min<std::streamsize>(size, static_cast<std::streamsize>(mRoom));
        mRoom -= static_cast<std::size_t>(taken);
        return std::stringbuf::xsputn(data, taken);
    }

private:
    std::size_t mRoom;
};

}  // namespace

TEST(DigestingStreamBuf, RefusedBytesFailTheStreamAndStayOutOfTheDigest)
{
    const std::string content = PatternContent(1024 * 1024);
    FullTarget target(300000);
    CDigest digest(false);
    DigestingStreamBuf digesting(target, digest);
    std::ostream out(&digesting);
    // Writes go in 8192-byte pieces, and 36 of them fill 294912 bytes. The 37th is cut to 5088
    // bytes, and every later one is refused outright.
    for (std::size_t at = 0; at < content.size(); at += 8192)
        out.write(content.data() + at, 8192);
    digesting.Finish();
    digest.Finish();

    EXPECT_TRUE(out.bad());
    EXPECT_EQ(target.str(), content.substr(0, 300000));
    CDigest taken(false);
    taken.Update(content.data(), 300000);
    taken.Finish();
    EXPECT_EQ(digest.Md5Hex(), taken.Md5Hex());
}
