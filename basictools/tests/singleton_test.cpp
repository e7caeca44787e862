#include "basictools/CSingleton.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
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

struct Late : CSingleton<Late>
{
    static inline int constructed = 0;
    static inline int destroyed = 0;
    Late() { ++constructed; }
    ~Late() override { ++destroyed; }
    int value = 42;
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

TEST(Singleton, ExitDeletesTheInstanceAndALateCallerGetsAFreshOne)
{
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0)
    {
        // Registered before the first instance exists, so it runs after the singleton's own
        // exit-time teardown, as a late logger would.
        std::atexit([] {
            const bool tornDown = Late::destroyed == 1;
            const Late* fresh = Late::getInstance();
            _exit(tornDown && Late::constructed == 2 && fresh->value == 42 ? 0 : 3);
        });
        Late::getInstance();
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
