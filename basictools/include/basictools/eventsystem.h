#pragma once

#include <set>

namespace Toravex {

template <class E>
class IEventListener
{
public:
    virtual ~IEventListener() = default;
    virtual void notify(const E& event) = 0;
};

// Synchronous, single-threaded observer list. The source does not own its listeners: a listener
// removes itself before it is destroyed, and must not add or remove listeners while notified.
template <class E>
class EventSource
{
public:
    virtual ~EventSource() = default;

    void AddListener(IEventListener<E>* listener) { mListeners.insert(listener); }
    void RemoveListener(IEventListener<E>* listener) { mListeners.erase(listener); }

    // Calls every listener in increasing pointer order, on the caller's thread.
    void Notify(const E& event)
    {
        for (IEventListener<E>* listener : mListeners)
            if (listener != nullptr)
                listener->notify(event);
    }

private:
    std::set<IEventListener<E>*> mListeners;
};

}  // namespace Toravex
