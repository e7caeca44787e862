/*
 * Logging engine that moves each line from buildLog through getLogMsg into WriteDataInBuffer,
 * which copies it into the calling thread's own ring buffer. A writer thread, started on first
 * need through std::async, sleeps 200 ms between passes. On each pass it copies unread text from
 * every claimed slot into a staging area and prints it to standard output. StopWorkingThread asks
 * that writer for one last pass and waits for it. The category table comes from TORAVEX_LOG or
 * from the caller.
 */
#include "basictools/logger/CLog.h"

#include "basictools/sharedobject.h"
#include "platform/Process.h"

#include <boost/algorithm/string/trim.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <thread>

namespace Toravex {

// The value-initialising () zeroes the whole block: twenty rings followed by one staging area of
// the same size.
CLogBuffers::CLogBuffers() : mImagePath(GetDyLibFullPath()), mBlock(new char[kBlockSize]())
{
}

CLogBuffers::~CLogBuffers()
{
    StopWorkingThread();
}

void CLogBuffers::WriteDataInBuffer(const char* data, int length)
{
    // Cheap after the first call: a running writer is detected with one atomic load and no lock.
    StartWorkingThread();

    const void* self = Platform::CurrentThreadHandle();
    CLogSlot* slot = nullptr;
    // A thread first finds the slot it owns, or claims the first free one by compare-and-swap.
    // Claimed slots are never released, so a thread always returns to its slot. Once all twenty
    // are taken, a thread that owns none gets no slot.
    for (CLogSlot& candidate : mSlots)
    {
        if (candidate.inUse.load() && candidate.owner.load() == self)
        {
            slot = &candidate;
            break;
        }
        bool expected = false;
        if (candidate.inUse.compare_exchange_strong(expected, true))
        {
            candidate.owner.store(self);
            slot = &candidate;
            break;
        }
    }

    if (slot == nullptr)
    {
        // Without a slot, the line is printed directly and bypasses the buffers.
        std::cout << "WARNING : TOO MANY THREADS ARE WORKING TOGETHER- LOG CAN BE CORRUPTED.\n"
                  << data << '\n'
                  << std::flush;
        return;
    }

    const std::int64_t w = slot->writePos.load();
    const std::int64_t r = slot->readPos.load();
    const std::int64_t e = w + length;
    // Text is lost once the new end reaches the reader's position: equal positions read as an
    // empty buffer. A write that ends exactly at the buffer's end (writePos 10000) loses nothing
    // even with readPos at 0, since the reader tells 10000 from 0.
    const bool overrun = (w < r && e >= r) || (r < w && e > kBufferSize && e >= r + kBufferSize);
    if (overrun)
        std::cout << " [WRITE] Writing too fast, no time to read ! Msg: " << data << '\n' << std::flush;

    char* buffer = RingBuffer(static_cast<int>(slot - mSlots));
    if (e <= kBufferSize)
    {
        std::memcpy(buffer + w, data, static_cast<std::size_t>(length));
        // writePos is stored only after the bytes are copied, so the writer thread never reads
        // bytes that are not yet there.
        slot->writePos.store(e);
    }
    else
    {
        // Wrap example: w 9000, length 3000 puts 1000 bytes at 9000..9999 and 2000 at 0..1999,
        // leaving writePos at 2000.
        const std::int64_t head = kBufferSize - w;
        std::memcpy(buffer + w, data, static_cast<std::size_t>(head));
        std::memcpy(buffer, data + head, static_cast<std::size_t>(length - head));
        slot->writePos.store(length - head);
    }
}

void CLogBuffers::StartWorkingThread()
{
    if (mWorkerRunning.load())
        return;
    std::lock_guard<std::mutex> lock(mWorkerMutex);
    if (mWorkerRunning.load())
        return;
    std::cout << "LOG - START THREAD " << mImagePath << '\n' << std::flush;
    // Cleared before the launch, so the new loop does not read a leftover stop request and quit
    // after one pass.
    mStopAsked.store(false);
    mWorker = std::async(std::launch::async, [this] { WriterLoop(); });
    // Set only after mWorker holds the future, so a stop that sees the flag always has a task to
    // wait for.
    mWorkerRunning.store(true);
}

void CLogBuffers::StopWorkingThread()
{
    if (!mWorkerRunning.load())
        return;
    std::cout << "LOG - STOP THREAD asked " << mImagePath << '\n' << std::flush;
    {
        std::lock_guard<std::mutex> lock(mWorkerMutex);
        mStopAsked.store(true);
        // Waits until the loop has seen the stop request and made its final pass.
        mWorker.wait();
        mWorker = {};
        // The base destructor calls this again after ~CLog has, and then returns at once because
        // this flag is false.
        mWorkerRunning.store(false);
    }
    std::cout << "LOG FLUSH DONE " << mImagePath << '\n' << std::flush;
}

void CLogBuffers::WriterLoop()
{
    // The flag is read before the pass, so text logged before a stop request is still written.
    bool stop = mStopAsked.load();
    WritePass();
    while (!stop)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop = mStopAsked.load();
        WritePass();
    }
}

void CLogBuffers::WritePass()
{
    char* staging = mBlock.get() + kSlotCount * kBufferSize;
    for (int i = 0; i < kSlotCount; ++i)
    {
        CLogSlot& slot = mSlots[i];
        if (!slot.inUse.load())
            continue;
        const std::int64_t w = slot.writePos.load();
        const std::int64_t r = slot.readPos.load();
        // Equal positions mean nothing is unread.
        if (w == r)
            continue;

        const char* buffer = RingBuffer(i);
        std::size_t size = 0;
        if (w > r)
        {
            size = static_cast<std::size_t>(w - r);
            std::memcpy(staging, buffer + r, size);
        }
        else
        {
            // Wrapped text is read from r to the end of the ring, then from 0 to w. For example, r
            // 9000 and w 2000 give 1000 + 2000 = 3000 bytes.
            const auto tail = static_cast<std::size_t>(kBufferSize - r);
            std::memcpy(staging, buffer + r, tail);
            std::memcpy(staging + tail, buffer, static_cast<std::size_t>(w));
            size = tail + static_cast<std::size_t>(w);
        }
        // The reader's position advances as soon as the text is in staging, so the owner can reuse
        // that space while the output is still being written.
        slot.readPos.store(w);
        std::cout.write(staging, static_cast<std::streamsize>(size));
        std::cout.flush();
    }
}

CLog::CLog() : CLog(ParseCategoryLevels([] {
                   const char* text = std::getenv("TORAVEX_LOG");
                   // An unset variable gives empty text, so no category is registered and every
                   // log call is dropped.
                   return std::string(text != nullptr ? text : "");
               }()))
{
}

CLog::CLog(CategoryLevels categoryLevels) : mCategoryLevels(std::move(categoryLevels))
{
    // Resets any earlier failure state on both streams so the engine's output is not silently
    // discarded.
    std::cout.clear();
    std::clearerr(stdout);
    std::cout << "#### Log engine initialization.\n" << std::flush;
    mStartTime = std::chrono::system_clock::now();
    StartWorkingThread();
}

CLog::~CLog()
{
    // Stops the writer here, ahead of the base destructor, so the last lines are written before
    // the destruction message.
    StopWorkingThread();
    std::cout << "#### Log engine destruction.\n" << std::flush;
}

CLog::CategoryLevels CLog::ParseCategoryLevels(const std::string& text)
{
    CategoryLevels levels;
    std::size_t start = 0;
    // Using "<=" processes the text after the last comma too, even when it is empty; an entry
    // without '=' is skipped.
    while (start <= text.size())
    {
        std::size_t end = text.find(',', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string entry = text.substr(start, end - start);
        const std::size_t equals = entry.find('=');
        if (equals != std::string::npos)
        {
            // Both sides are trimmed: "web=debug, download = info" registers web at debug and
            // download at info. An unknown level word registers nothing, and a repeated category
            // keeps its last valid level.
            const std::string category = boost::algorithm::trim_copy(entry.substr(0, equals));
            const std::string word = boost::algorithm::trim_copy(entry.substr(equals + 1));
            for (int level = eLogDebug; level <= eLogAssert; ++level)
                if (!category.empty() && word == DicoLog[level])
                    levels[category] = static_cast<ELogLevel>(level);
        }
        start = end + 1;
    }
    return levels;
}

std::string CLog::getLogMsg(const char* category, ELogLevel level, std::ostringstream& message)
{
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - mStartTime).count();
    // A level outside the enumeration prints "?" instead of indexing past DicoLog.
    const bool known = level >= eLogDebug && level <= eLogAssert;
    std::ostringstream line;
    line << "[LOG] " << std::setw(6) << elapsed << " | " << std::setw(5) << Platform::CurrentThreadHandle() << " | "
         << std::setw(15) << category << " | " << std::setw(6) << (known ? DicoLog[level] : "?") << " | "
         << message.str() << '\n';
    return line.str();
}

const ELogLevel* CLog::GetCategoryLevel(const std::string& category) const
{
    const auto entry = mCategoryLevels.find(category);
    // Points into the engine's constant map, so the level cannot change while the engine lives; an
    // unregistered category gives null.
    return entry == mCategoryLevels.end() ? nullptr : &entry->second;
}

}  // namespace Toravex
