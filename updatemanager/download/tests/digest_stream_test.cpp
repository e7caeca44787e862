#include "DigestingStreamBuf.h"
#include "PipelinedDigest.h"

#include "basictools/CDigest.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

using namespace Toravex;
using namespace Toravex::UpdateManager;
using namespace Toravex::Testing;

TEST(PipelinedDigest, FileAndDigestGetEveryByteInOrder)
{
    const std::string content = PatternContent(1024 * 1024 + 3);
    CDigest whole(true);
    whole.Update(content.data(), content.size());
    whole.Finish();

    // Pieces that end inside, at, and across the pipeline's 256 KiB chunks.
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
            PipelinedDigest pipe(digest);
            DigestingStreamBuf digesting(file, [&](const char* data, std::size_t size) { pipe.Update(data, size); });
            std::ostream out(&digesting);
            for (std::size_t piece : split)
            {
                piece = std::min(piece, content.size() - at);
                out.write(content.data() + at, static_cast<std::streamsize>(piece));
                at += piece;
                EXPECT_EQ(static_cast<std::size_t>(out.tellp()), at);
            }
            out.write(content.data() + at, static_cast<std::streamsize>(content.size() - at));
            out.flush();
            pipe.Finish();
        }
        digest.Finish();
        EXPECT_EQ(digest.Md5Hex(), whole.Md5Hex());
        EXPECT_EQ(digest.Sha256Hex(), whole.Sha256Hex());
        EXPECT_EQ(ReadFile(path), content);
    }
}
