#include "basictools/CTiming.h"
#include "basictools/logger/CLog.h"
#include "basictools/sharedobject.h"
#include "platform/Process.h"

#include <boost/filesystem/path.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

using namespace Toravex;
using testing::HasSubstr;

namespace {

// Builds an engine with the given categories while standard output is captured; Finish()
// destroys it (its last pass flushes every buffer) and returns everything it printed.
class CapturedEngine
{
public:
    explicit CapturedEngine(CLog::CategoryLevels levels)
    {
        testing::internal::CaptureStdout();
        mEngine = std::make_unique<CLog>(std::move(levels));
    }
    ~CapturedEngine()
    {
        if (mEngine)
            Finish();
    }
    CLog& operator*() { return *mEngine; }
    CLog* operator->() { return mEngine.get(); }

    std::string Finish()
    {
        mEngine.reset();
        return testing::internal::GetCapturedStdout();
    }

private:
    std::unique_ptr<CLog> mEngine;
};

std::string EngineLines()
{
    const std::string path = GetDyLibFullPath();
    return "#### Log engine initialization.\nLOG - START THREAD " + path + "\nLOG - STOP THREAD asked " + path +
           "\nLOG FLUSH DONE " + path + "\n#### Log engine destruction.\n";
}

std::string WithoutEngineLines(std::string output)
{
    for (const char* prefix : {"#### Log engine", "LOG - START THREAD", "LOG - STOP THREAD", "LOG FLUSH DONE"})
    {
        for (std::size_t at; (at = output.find(prefix)) != std::string::npos;)
            output.erase(at, output.find('\n', at) + 1 - at);
    }
    return output;
}

std::vector<std::string> Split(const std::string& text, const std::string& separator)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + separator.size())
        parts.push_back(text.substr(start, at - start));
    parts.push_back(text.substr(start));
    return parts;
}

// Bytes that a line of the "ring" category adds around its message on the calling thread.
std::size_t FrameLength(CLog& engine)
{
    std::ostringstream empty;
    return engine.getLogMsg("ring", eLogDebug, empty).size();
}

// A message whose line is exactly `length` bytes long, newline included.
std::string LineOfLength(CLog& engine, std::size_t length, char fill)
{
    return std::string(length - FrameLength(engine), fill);
}

void WaitUntilRead(const CLogSlot& slot)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (slot.readPos.load() != slot.writePos.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(slot.readPos.load(), slot.writePos.load()) << "the writer thread did not take the buffer";
}

}  // namespace

TEST(LogEngine, ParsesCategoryTableFromText)
{
    struct Case { std::string text; CLog::CategoryLevels expected; };
    const std::vector<Case> cases = {
        {"", {}},
        {"web=debug,download=info", {{"web", eLogDebug}, {"download", eLogInfo}}},
        {" web = warning , timing=notice", {{"web", eLogWarning}, {"timing", eLogNotice}}},
        {"web,install=loud,=debug,update_manager=assert", {{"update_manager", eLogAssert}}},
        {"web=debug,web=error", {{"web", eLogError}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CLog::ParseCategoryLevels(c.text), c.expected) << c.text;
}

TEST(LogEngine, FormatsOneLineFieldByField)
{
    CapturedEngine engine({});
    std::ostringstream message;
    message << "hello";
    const std::string line = engine->getLogMsg("web", eLogWarning, message);

    const auto fields = Split(line, " | ");
    ASSERT_EQ(fields.size(), 5u) << line;
    EXPECT_THAT(fields[0], testing::MatchesRegex("\\[LOG\\]      [0-9]"));  // elapsed ms, width 6
    std::ostringstream thread;
    thread << Platform::CurrentThreadHandle();
    EXPECT_EQ(fields[1], thread.str());
    EXPECT_EQ(fields[1].substr(0, 2), "0x");
    EXPECT_EQ(fields[2], "            web");  // right-aligned in 15
    EXPECT_EQ(fields[3], "warning");          // wider than 6, written whole
    EXPECT_EQ(fields[4], "hello\n");

    std::ostringstream other;
    const std::string longer = engine->getLogMsg("a_category_of_twenty", eLogInfo, other);
    EXPECT_THAT(longer, HasSubstr(" | a_category_of_twenty |   info | \n"));
}

TEST(LogEngine, FiltersByCategoryAndMinimumLevel)
{
    CapturedEngine engine({{"install", eLogWarning}, {"web", eLogDebug}});
    const boost::filesystem::path path("a \"b\" & c");
    engine->buildLog("install", eLogInfo, "dropped info");
    engine->buildLog("install", eLogWarning, "kept warning");
    engine->buildLog("install", eLogError, "kept error");
    engine->buildLog("install", eLogExcept, "kept except");
    engine->buildLog("download", eLogError, "unknown category");
    engine->buildLog("web", eLogDebug, "values ", 42, ' ', std::string("s"), " ", -7L, " ", 9UL, " ", path);
    const std::string output = engine.Finish();

    EXPECT_THAT(output, testing::Not(HasSubstr("dropped")));
    EXPECT_THAT(output, testing::Not(HasSubstr("unknown category")));
    EXPECT_THAT(output, HasSubstr("|         install | warning | kept warning\n"));
    EXPECT_THAT(output, HasSubstr("|         install |  error | kept error\n"));
    EXPECT_THAT(output, HasSubstr("|         install | except | kept except\n"));
    EXPECT_THAT(output, HasSubstr("|             web |  debug | values 42 s -7 9 \"a &\"b&\" && c\"\n"));
}

TEST(LogEngine, PrintsOnlyItsOwnLinesWithoutCategories)
{
    CapturedEngine engine({});
    for (int level = eLogDebug; level <= eLogAssert; ++level)
        engine->buildLog("update_manager", static_cast<ELogLevel>(level), "never shown");
    EXPECT_EQ(engine.Finish(), EngineLines());
}

TEST(LogEngine, RingFilledToExactlyItsEndRestartsAtZero)
{
    CapturedEngine engine({{"ring", eLogDebug}});
    const CLogSlot& slot = engine->GetSlot(0);
    std::vector<std::string> messages;
    for (char fill : {'a', 'b', 'c', 'd'})
    {
        messages.push_back(LineOfLength(*engine, 2500, fill));
        engine->buildLog("ring", eLogDebug, messages.back());
    }
    EXPECT_EQ(slot.writePos.load(), 10000);
    WaitUntilRead(slot);

    messages.push_back("after the end");
    engine->buildLog("ring", eLogDebug, messages.back());
    EXPECT_EQ(slot.writePos.load(), static_cast<std::int64_t>(FrameLength(*engine) + messages.back().size()));

    const std::string output = WithoutEngineLines(engine.Finish());
    EXPECT_THAT(output, testing::Not(HasSubstr("Writing too fast")));
    std::size_t at = 0;
    for (const auto& message : messages)
    {
        const std::size_t found = output.find(" | " + message + "\n", at);
        ASSERT_NE(found, std::string::npos) << "message " << message.substr(0, 5) << " missing or out of order";
        at = found + message.size();
    }
}

TEST(LogEngine, WrappedLineComesOutWholeAndInOrder)
{
    CapturedEngine engine({{"ring", eLogDebug}});
    const CLogSlot& slot = engine->GetSlot(0);
    const std::string first = LineOfLength(*engine, 6000, 'f');
    engine->buildLog("ring", eLogDebug, first);
    WaitUntilRead(slot);

    // 4000 bytes go to the end of the buffer, the other 2000 to its start.
    std::string second = LineOfLength(*engine, 6000, 's');
    second.replace(0, 5, "START");
    second.replace(second.size() - 3, 3, "END");
    engine->buildLog("ring", eLogDebug, second);
    EXPECT_EQ(slot.writePos.load(), 2000);

    const std::string output = WithoutEngineLines(engine.Finish());
    const std::size_t firstAt = output.find(" | " + first + "\n");
    const std::size_t secondAt = output.find(" | " + second + "\n");
    ASSERT_NE(firstAt, std::string::npos);
    ASSERT_NE(secondAt, std::string::npos);
    EXPECT_LT(firstAt, secondAt);
    EXPECT_THAT(output, testing::Not(HasSubstr("Writing too fast")));
}

TEST(LogEngine, WarnsWhenAWriteReachesUnreadText)
{
    struct Case
    {
        const char* what;
        std::int64_t taken;                // a first line that the writer takes before the others
        std::vector<std::int64_t> unread;  // lines then logged at once, before the writer's next pass
        bool warned;
    };
    const std::vector<Case> cases = {
        {"wrapped end lands on the reader", 6000, {6000, 4000}, true},
        {"end wraps onto the reader", 2000, {6000, 4000}, true},
        {"wrapped end stops one byte short", 6000, {6000, 3999}, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        CapturedEngine engine({{"ring", eLogDebug}});
        const CLogSlot& slot = engine->GetSlot(0);
        engine->buildLog("ring", eLogDebug, LineOfLength(*engine, static_cast<std::size_t>(c.taken), 't'));
        WaitUntilRead(slot);
        char fill = 'a';
        for (std::int64_t length : c.unread)
            engine->buildLog("ring", eLogDebug, LineOfLength(*engine, static_cast<std::size_t>(length), fill++));
        EXPECT_EQ(engine.Finish().find("Writing too fast") != std::string::npos, c.warned);
    }
}

TEST(LogEngine, TruncatesLinesOfTenThousandBytesOrMore)
{
    CapturedEngine engine({{"ring", eLogDebug}});
    const std::string message = LineOfLength(*engine, 10000, 'z');
    engine->buildLog("ring", eLogDebug, message);
    EXPECT_EQ(engine->GetSlot(0).writePos.load(), 9999);
    const std::string output = WithoutEngineLines(engine.Finish());
    EXPECT_EQ(output.size(), 9999u);
    EXPECT_EQ(output.back(), 'z');  // the tail, newline included, is lost
}

TEST(LogEngine, TwentyFirstThreadWritesDirectlyWithAWarning)
{
    CapturedEngine engine({{"threads", eLogDebug}});
    constexpr int kThreads = 21;
    std::mutex mutex;
    std::condition_variable changed;
    int logged = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return logged == i; });
            engine->buildLog("threads", eLogInfo, "from thread ", i);
            ++logged;
            changed.notify_all();
            // Every thread stays alive until all have logged, so no handle is reused.
            changed.wait(lock, [&] { return logged == kThreads; });
        });
    for (auto& thread : threads)
        thread.join();
    const std::string output = engine.Finish();

    const std::string warning = "WARNING : TOO MANY THREADS ARE WORKING TOGETHER- LOG CAN BE CORRUPTED.\n";
    const std::size_t warningAt = output.find(warning);
    ASSERT_NE(warningAt, std::string::npos);
    EXPECT_EQ(output.find(warning, warningAt + 1), std::string::npos);
    // The last thread's line follows the warning directly.
    const std::string after = output.substr(warningAt + warning.size());
    EXPECT_THAT(after.substr(0, after.find('\n') + 1), testing::MatchesRegex("\\[LOG\\].*from thread 20\n"));
    for (int i = 0; i < kThreads; ++i)
        EXPECT_THAT(output, HasSubstr("from thread " + std::to_string(i) + "\n"));
}

TEST(LogEngine, TextLoggedJustBeforeStopStillComesOut)
{
    CapturedEngine engine({{"web", eLogDebug}});
    std::this_thread::sleep_for(std::chrono::milliseconds(250));  // let the writer go to sleep
    engine->buildLog("web", eLogInfo, "last words");
    const std::string output = engine.Finish();
    const std::size_t line = output.find("last words\n");
    ASSERT_NE(line, std::string::npos);
    EXPECT_LT(line, output.find("LOG FLUSH DONE"));
}

TEST(LogEngine, SingletonReadsCategoriesFromEnvironmentAndTimesOperations)
{
    setenv("TORAVEX_LOG", "timing=notice", 1);
    CSingleton<CLog>::destroyInstance();  // the next instance reads the variable
    testing::internal::CaptureStdout();
    {
        Toravex::CTiming timing("Quick step", true);
    }
    CSingleton<CLog>::destroyInstance();
    const std::string output = testing::internal::GetCapturedStdout();
    unsetenv("TORAVEX_LOG");

    EXPECT_THAT(output, HasSubstr("|          timing | notice | Quick step : 0 ms\n"));
}

TEST(LogEngine, WorkerKeepsLoggingWhileTheEngineIsRebuilt)
{
    // Under the sanitizers this shows a worker writing into a freed engine; here it shows that
    // every engine still prints what it was given.
    setenv("TORAVEX_LOG", "worker=info", 1);
    testing::internal::CaptureStdout();
    std::atomic<bool> stop{false};
    std::atomic<int> logged{0};
    std::thread worker([&] {
        while (!stop)
        {
            Log().buildLog("worker", eLogInfo, "line ", logged.load());
            ++logged;
        }
    });
    for (int engines = 0; engines < 5; ++engines)
    {
        const int before = logged.load();
        while (logged.load() < before + 10)
            std::this_thread::yield();
        CSingleton<CLog>::destroyInstance();
    }
    stop = true;
    worker.join();
    CSingleton<CLog>::destroyInstance();
    const std::string output = testing::internal::GetCapturedStdout();
    unsetenv("TORAVEX_LOG");

    std::size_t engines = 0;
    for (std::size_t at = output.find("#### Log engine destruction."); at != std::string::npos;
         at = output.find("#### Log engine destruction.", at + 1))
        ++engines;
    EXPECT_GE(engines, 5u);
    EXPECT_THAT(output, HasSubstr("|          worker |   info | line "));
}
