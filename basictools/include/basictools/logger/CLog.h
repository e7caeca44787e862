#pragma once

#include "basictools/CSingleton.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

namespace Toravex {

enum ELogLevel
{
    eLogDebug,
    eLogInfo,
    eLogNotice,
    eLogWarning,
    eLogError,
    eLogExcept,
    eLogAssert
};

namespace {
// The text of each level, indexed by its value.
const char* const DicoLog[] = {"debug", "info", "notice", "warning", "error", "except", "assert"};
}  // namespace

// One thread's ring buffer. `writePos` is written only by the owner thread, `readPos` only by the
// writer thread, so the logging path needs no lock.
struct CLogSlot
{
    std::atomic<const void*> owner{nullptr};  // native handle of the thread that claimed the slot
    std::atomic<bool> inUse{false};           // set once when claimed, never cleared
    std::atomic<std::int64_t> readPos{0};     // 0..10000
    std::atomic<std::int64_t> writePos{0};    // 0..10000
};

// Per-thread ring buffers emptied to standard output by a writer thread every 200 ms.
class CLogBuffers
{
public:
    static constexpr int kSlotCount = 20;
    static constexpr std::int64_t kBufferSize = 10000;
    static constexpr std::int64_t kBlockSize = kSlotCount * kBufferSize + kBufferSize;  // + staging area

    CLogBuffers();
    ~CLogBuffers();
    CLogBuffers(const CLogBuffers&) = delete;
    CLogBuffers& operator=(const CLogBuffers&) = delete;

    // Buffers `length` bytes of a formatted line for the calling thread; `data` must also be
    // zero-terminated, as the warnings print it as text. Never blocks on output.
    void WriteDataInBuffer(const char* data, int length);
    void StartWorkingThread();
    // Asks the writer to make its last pass and waits for it. Only the destructors call it.
    void StopWorkingThread();

    // For diagnostics and tests.
    const CLogSlot& GetSlot(int index) const { return mSlots[index]; }

protected:
    std::string mImagePath;

private:
    void WriterLoop();
    void WritePass();
    char* RingBuffer(int index) { return mBlock.get() + index * kBufferSize; }

    std::mutex mWorkerMutex;               // serialises starting and stopping of the writer
    std::atomic<bool> mStopAsked{true};
    std::atomic<bool> mWorkerRunning{false};  // lets the logging path test for a writer without the mutex
    std::future<void> mWorker;
    std::unique_ptr<char[]> mBlock;
    CLogSlot mSlots[kSlotCount];
};

// The process-wide log engine. A call is written only when its category is registered with a
// minimum level at or below the call's level; the table is fixed when the engine is built.
class CLog : public CLogBuffers, public CSingleton<CLog>
{
public:
    using CategoryLevels = std::map<std::string, ELogLevel, std::less<>>;

    // Registers the categories named by the environment variable TORAVEX_LOG.
    CLog();
    explicit CLog(CategoryLevels categoryLevels);
    ~CLog() override;

    // "web=debug,download=info": a comma-separated list of category=level with the level words
    // of DicoLog. Malformed entries are skipped.
    static CategoryLevels ParseCategoryLevels(const std::string& text);

    template <class... Args>
    void buildLog(const char* category, ELogLevel level, const Args&... args)
    {
        const auto entry = mCategoryLevels.find(category);
        if (entry == mCategoryLevels.end() || static_cast<int>(entry->second) > static_cast<int>(level))
            return;
        std::ostringstream message;
        (message << ... << args);
        const std::string line = getLogMsg(category, level, message);
        WriteDataInBuffer(line.c_str(), line.size() >= kBufferSize ? static_cast<int>(kBufferSize - 1)
                                                                   : static_cast<int>(line.size()));
    }

    std::string getLogMsg(const char* category, ELogLevel level, std::ostringstream& message);

    // The minimum level registered for a category, if any.
    const ELogLevel* GetCategoryLevel(const std::string& category) const;

private:
    const CategoryLevels mCategoryLevels;
    std::chrono::system_clock::time_point mStartTime;
};

// What Log() gives: the process-wide engine, held for one statement, so that a worker thread
// that logs while the engine is destroyed and rebuilt (or torn down at exit) never writes into
// a freed one.
class CLogCall : private CSingleton<CLog>::CUse
{
public:
    template <class... Args>
    void buildLog(const char* category, ELogLevel level, const Args&... args) const
    {
        (*this)->buildLog(category, level, args...);
    }
    // The pointer is valid while the engine lives.
    const ELogLevel* GetCategoryLevel(const std::string& category) const { return (*this)->GetCategoryLevel(category); }
};

// The shorthand for every log call: Log().buildLog(category, level, values...).
inline CLogCall Log()
{
    return CLogCall();
}

}  // namespace Toravex
