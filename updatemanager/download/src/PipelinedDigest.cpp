/*
 * Hashes fed bytes on a second thread while the feeding thread goes on. A fixed pool of chunks
 * circulates between two queues: Update fills the current chunk and queues it on mFull when it is
 * full, and Run hashes each queued chunk and returns it to mFree. Finish queues the short last
 * chunk and then a null marker, and joins. Because of the joinable check, the destructor's call
 * after an explicit Finish does nothing.
 */
#include "PipelinedDigest.h"

#include "basictools/CDigest.h"

#include <algorithm>
#include <cstring>

namespace Toravex::UpdateManager {

PipelinedDigest::PipelinedDigest(CDigest& digest) : mDigest(digest), mChunks(kChunks)
{
    for (Chunk& chunk : mChunks)
    {
        chunk.bytes.resize(kChunkSize);
        mFree.Push(&chunk);
    }
    // Every chunk is already in mFree before the thread starts, so the first Update never waits.
    mThread = std::thread([this] { Run(); });
}

PipelinedDigest::~PipelinedDigest()
{
    Finish();
}

void PipelinedDigest::Run()
{
    for (;;)
    {
        Chunk* chunk = nullptr;
        // mFull is first-in first-out, so the digest sees the bytes in exactly the order they were
        // fed.
        mFull.WaitAndPop(chunk);
        if (chunk == nullptr)
            return;
        mDigest.Update(chunk->bytes.data(), chunk->size);
        mFree.Push(chunk);
    }
}

void PipelinedDigest::Update(const char* data, std::size_t size)
{
    while (size > 0)
    {
        if (mCurrent == nullptr)
        {
            // This waits only when all kChunks chunks are full and still queued for hashing.
            mFree.WaitAndPop(mCurrent);
            mCurrent->size = 0;
        }
        const std::size_t taken = std::min(size, kChunkSize - mCurrent->size);
        std::memcpy(mCurrent->bytes.data() + mCurrent->size, data, taken);
        mCurrent->size += taken;
        data += taken;
        size -= taken;
        if (mCurrent->size == kChunkSize)
        {
            mFull.Push(mCurrent);
            mCurrent = nullptr;
        }
    }
}

void PipelinedDigest::Finish()
{
    if (!mThread.joinable())
        return;
    if (mCurrent != nullptr)
    {
        mFull.Push(mCurrent);  // chunks are handed over in order, the short one last
        mCurrent = nullptr;
    }
    mFull.Push(nullptr);
    mThread.join();
}

}  // namespace Toravex::UpdateManager
