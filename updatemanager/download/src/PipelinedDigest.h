#pragma once

#include "download/SharedQueue.h"

#include <cstddef>
#include <thread>
#include <vector>

namespace Toravex {
class CDigest;
}

namespace Toravex::UpdateManager {

// Feeds a digest on a thread of its own, so that hashing overlaps the transfer instead of adding
// to it. The feeding thread copies the bytes into chunks and hands full chunks over; at most
// kChunks chunks (1 MiB) are in flight, and Update blocks while all are.
//
// One thread feeds (Update, Finish); `digest` must not be touched by anyone else until Finish
// has returned, and then holds every byte fed (it is not finished here).
class PipelinedDigest
{
public:
    explicit PipelinedDigest(CDigest& digest);
    // Finishes when Finish was not called.
    ~PipelinedDigest();
    PipelinedDigest(const PipelinedDigest&) = delete;
    PipelinedDigest& operator=(const PipelinedDigest&) = delete;

    void Update(const char* data, std::size_t size);
    // Hands over the rest and waits until the digest has taken every byte.
    void Finish();

private:
    struct Chunk
    {
        std::vector<char> bytes;
        std::size_t size = 0;
    };
    static constexpr std::size_t kChunks = 4;
    static constexpr std::size_t kChunkSize = 256 * 1024;

    void Run();

    CDigest& mDigest;
    std::vector<Chunk> mChunks;
    SharedQueue<Chunk*> mFree;  // chunks the feeding thread may fill
    SharedQueue<Chunk*> mFull;  // chunks for the hashing thread; null ends it
    Chunk* mCurrent = nullptr;  // being filled by the feeding thread
    std::thread mThread;
};

}  // namespace Toravex::UpdateManager
