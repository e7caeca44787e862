#pragma once

#include "download/SharedQueue.h"

#include <cstddef>
#include <streambuf>
#include <thread>
#include <vector>

namespace Toravex {
class CDigest;
}

namespace Toravex::UpdateManager {

// An output stream buffer that gathers writes in large chunks, writes each full chunk to
// `target` (the download's file) in one call, and hands it on to a thread of its own that feeds
// `digest`. The file is thus digested as it is written, hashing overlaps the transfer, and a
// chunk is neither copied again nor written in pieces. At most kChunks chunks (8 MiB) exist,
// enough for the hashing thread to go on while the writing thread waits for its next turn on a
// busy processor; writing waits while all of them are still being hashed.
//
// The digest gets exactly the bytes that `target` took. Positions are the target's: tellp on a
// stream over this buffer first writes out what it holds. One thread writes; `digest` must not
// be touched by anyone else until Finish has returned, and then holds every byte written (it is
// not finished here).
class DigestingStreamBuf : public std::streambuf
{
public:
    DigestingStreamBuf(std::streambuf& target, CDigest& digest);
    // Finishes when Finish was not called.
    ~DigestingStreamBuf() override;
    DigestingStreamBuf(const DigestingStreamBuf&) = delete;
    DigestingStreamBuf& operator=(const DigestingStreamBuf&) = delete;

    // Writes out what is held and waits until the digest has taken every byte written.
    void Finish();
    // The system's error number of the first write that `target` did not take whole; 0 while
    // every write went through.
    int WriteError() const { return mWriteError; }

protected:
    int_type overflow(int_type c) override;
    int sync() override;
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which) override;

private:
    struct Chunk
    {
        std::vector<char> bytes;
        std::size_t size = 0;
    };
    static constexpr std::size_t kChunks = 32;
    static constexpr std::size_t kChunkSize = 256 * 1024;

    // Writes the current chunk's bytes and hands them to the hashing thread; false when the
    // target took fewer, now or before.
    bool WriteOut();
    // Makes a free chunk the put area, waiting for one if need be.
    void TakeChunk();
    void Hash();

    std::streambuf& mTarget;
    int mWriteError = 0;
    CDigest& mDigest;
    std::vector<Chunk> mChunks;
    SharedQueue<Chunk*> mFree;  // chunks the writing thread may fill
    SharedQueue<Chunk*> mFull;  // chunks for the hashing thread; null ends it
    Chunk* mCurrent = nullptr;  // the put area
    bool mStopped = false;      // the target refused bytes, or Finish ran: nothing more is taken
    std::thread mThread;
};

}  // namespace Toravex::UpdateManager
