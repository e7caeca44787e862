#pragma once

#include <atomic>
#include <memory>
#include <mutex>

// One process-wide instance of T, created on first use. T derives publicly from CSingleton<T>.
//
// getInstance() may be called from any thread. The fast path reads an atomic pointer that is
// published only after T's constructor has returned. T's constructor and destructor must not
// call getInstance() for T (the creation mutex is not recursive).
template <class T>
class CSingleton
{
public:
    virtual ~CSingleton() = default;

    static T* getInstance()
    {
        if (T* instance = sInstance.load(std::memory_order_acquire))
            return instance;

        std::lock_guard<std::mutex> lock(mMutex);
        if (!m_pSingleton)
        {
            // If T's constructor throws, nothing is stored and the next call tries again.
            m_pSingleton.reset(new T());
            sInstance.store(m_pSingleton.get(), std::memory_order_release);
        }
        return m_pSingleton.get();
    }

    // Deletes the instance (creating one first if there is none). Only call this once no other
    // thread uses the instance; a later getInstance() creates a fresh one.
    static void destroyInstance()
    {
        getInstance();
        std::lock_guard<std::mutex> lock(mMutex);
        sInstance.store(nullptr, std::memory_order_release);
        std::unique_ptr<T> instance = std::move(m_pSingleton);
        instance.reset();
    }

private:
    // Owns the instance; an instance still here is deleted at normal process exit.
    static inline std::unique_ptr<T> m_pSingleton;
    static inline std::atomic<T*> sInstance{nullptr};
    static inline std::mutex mMutex;
};
