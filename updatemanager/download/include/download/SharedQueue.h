#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

namespace Toravex::UpdateManager {

// A blocking queue, oldest element first. Any thread may push; WaitAndPop blocks while empty.
template <class T>
class SharedQueue
{
public:
    void Push(T value)
    {
        std::lock_guard<std::mutex> lock(mutex);
        items.push_back(std::move(value));
        condition.notify_one();
    }

    void WaitAndPop(T& out)
    {
        std::unique_lock<std::mutex> lock(mutex);
        condition.wait(lock, [this] { return !items.empty(); });
        T taken = std::move(items.front());
        items.pop_front();
        std::swap(out, taken);  // the previous content of `out` is destroyed with `taken`
    }

    bool IsEmpty()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return items.empty();
    }

    // Drops the oldest element, if any; whether one was dropped.
    bool TryPop()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (items.empty())
            return false;
        items.pop_front();
        return true;
    }

private:
    std::deque<T> items;
    std::mutex mutex;
    std::condition_variable condition;
};

}  // namespace Toravex::UpdateManager
