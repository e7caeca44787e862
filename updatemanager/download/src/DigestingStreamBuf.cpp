/*
 * Fills a chunk taken from the free queue as the put area, writes it to the target when it is full
 * or on sync and seek, then queues it for the hashing thread, which digests it and returns it to
 * the free queue; a null chunk ends that thread.
 */
#include "DigestingStreamBuf.h"

#include "basictools/CDigest.h"

#include <algorithm>
#include <cerrno>

namespace Toravex::UpdateManager {

DigestingStreamBuf::DigestingStreamBuf(std::streambuf& target, CDigest& digest)
    : mTarget(target), mDigest(digest), mChunks(kChunks)
{
    for (Chunk& chunk : mChunks)
    {
        chunk.bytes.resize(kChunkSize);
        mFree.Push(&chunk);
    }
    mThread = std::thread([this] { Hash(); });
    // Gives the stream a put area at once, so overflow always has room for the character it
    // stores.
    TakeChunk();
}

DigestingStreamBuf::~DigestingStreamBuf()
{
    Finish();
}

void DigestingStreamBuf::Hash()
{
    for (;;)
    {
        Chunk* chunk = nullptr;
        mFull.WaitAndPop(chunk);
        // The null pushed by Finish; every chunk queued before it has been hashed, since the queue
        // is oldest first.
        if (chunk == nullptr)
            return;
        mDigest.Update(chunk->bytes.data(), chunk->size);
        mFree.Push(chunk);
    }
}

void DigestingStreamBuf::TakeChunk()
{
    mFree.WaitAndPop(mCurrent);
    setp(mCurrent->bytes.data(), mCurrent->bytes.data() + mCurrent->bytes.size());
}

bool DigestingStreamBuf::WriteOut()
{
    const std::streamsize held = pptr() - pbase();
    if (held == 0 || mStopped)
        return !mStopped;
    const std::streamsize taken = mTarget.sputn(pbase(), held);
    mStopped = taken != held;
    if (mStopped)
        mWriteError = errno != 0 ? errno : EIO;  // errno is the failed write's: it is this thread's
    // A short write hashes only the bytes taken, e.g. 100 of 262144 gives size 100; a negative
    // count becomes 0.
    mCurrent->size = static_cast<std::size_t>(std::max<std::streamsize>(taken, 0));
    mFull.Push(mCurrent);  // chunks are hashed in the order they were written
    TakeChunk();
    return !mStopped;
}

DigestingStreamBuf::int_type DigestingStreamBuf::overflow(int_type c)
{
    if (!WriteOut())
        return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof()))
    {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

int DigestingStreamBuf::sync()
{
    return WriteOut() && mTarget.pubsync() == 0 ? 0 : -1;
}

DigestingStreamBuf::pos_type DigestingStreamBuf::seekoff(off_type offset, std::ios_base::seekdir direction,
                                                         std::ios_base::openmode which)
{
    if (!WriteOut())
        return pos_type(off_type(-1));
    return mTarget.pubseekoff(offset, direction, which);
}

void DigestingStreamBuf::Finish()
{
    if (!mThread.joinable())
        return;
    // Writes out what the put area holds before the end marker, so the digest also gets the final
    // partial chunk.
    WriteOut();
    mFull.Push(nullptr);
    mThread.join();
    setp(nullptr, nullptr);
    mStopped = true;
}

}  // namespace Toravex::UpdateManager
