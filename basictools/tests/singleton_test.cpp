#include "basictools/CSingleton.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

struct Counted : CSingleton<Counted>
{
    static inline std::atomic<int> constructed{0};
    static inline std::atomic<int> destroyed{0};

    Counted()
    {
        // A slow constructor widens the window in which a racing first call could see a
        // half-built instance or build a second one.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        value = 42;
        ++constructed;
    }
    ~Counted() override { ++destroyed; }

    int value = 0;
};

}  // namespace

TEST(Singleton, ConcurrentFirstCallsShareOneFullyBuiltInstance)
{
    Counted* seen[2] = {nullptr, nullptr};
    int values[2] = {0, 0};
    std::atomic<bool> go{false};
    std::thread threads[2];
    for (int i = 0; i < 2; ++i)
        threads[i] = std::thread([&, i] {
            while (!go.load()) {}
            seen[i] = Counted::getInstance();
            values[i] = seen[i]->value;
        });
    go = true;
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(Counted::constructed.load(), 1);
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(values[0], 42);
    EXPECT_EQ(values[1], 42);

    Counted::destroyInstance();
    EXPECT_EQ(Counted::destroyed.load(), 1);

    // With no instance, destroyInstance builds one and deletes it at once; the next
    // getInstance builds a fresh one.
    Counted::destroyInstance();
    EXPECT_EQ(Counted::constructed.load(), 2);
    EXPECT_EQ(Counted::destroyed.load(), 2);
    EXPECT_NE(Counted::getInstance(), nullptr);
    EXPECT_EQ(Counted::constructed.load(), 3);
}
