#pragma once

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

// One process-wide instance of T, created on first use. T derives publicly from CSingleton<T>.
//
// getInstance() may be called from any thread. The fast path reads an atomic pointer that is
// published only after T's constructor has returned. T's constructor and destructor must not
// call getInstance() for T (the creation mutex is not recursive).
//
// An instance still there when the process exits normally (return from main, or exit()) is
// deleted then. The pointer is cleared before the deletion, so a late caller, a thread still
// running or an exit handler that runs afterwards, gets a fresh instance instead of a freed one.
template <class T>
class CSingleton
{
public:
    // One use of the instance by a thread that may still run while the instance is destroyed
    // (by destroyInstance() or at exit): the deletion waits until every CUse that may hold the
    // old instance has ended. Keep a CUse short, one call: the deletion waits for all of them.
    class CUse
    {
    public:
        CUse() : mInstance((sUsers.fetch_add(1, std::memory_order_acq_rel), getInstance())) {}
        ~CUse() { sUsers.fetch_sub(1, std::memory_order_release); }
        CUse(const CUse&) = delete;
        CUse& operator=(const CUse&) = delete;

        T* operator->() const { return mInstance; }

    private:
        T* mInstance;
    };

    virtual ~CSingleton() = default;

    static T* getInstance()
    {
        if (T* instance = m_pSingleton.load(std::memory_order_acquire))
            return instance;

        std::lock_guard<std::mutex> lock(mMutex);
        if (T* instance = m_pSingleton.load(std::memory_order_relaxed))
            return instance;
        // If T's constructor throws, nothing is stored and the next call tries again.
        T* instance = new T();
        if (!sExitHookSet)
            sExitHookSet = std::atexit(&DestroyAtExit) == 0;
        m_pSingleton.store(instance, std::memory_order_release);
        return instance;
    }

    // Deletes the instance (creating one first if there is none); a later getInstance() creates a
    // fresh one. Only callers through CUse may still use the instance meanwhile.
    static void destroyInstance()
    {
        getInstance();
        Destroy();
    }

private:
    // Registered when the first instance is made, so it runs before the exit-time destruction of
    // anything constructed earlier. An instance made after it has run lives until the process ends.
    static void DestroyAtExit() { Destroy(); }

    static void Destroy()
    {
        T* instance = nullptr;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            instance = m_pSingleton.exchange(nullptr, std::memory_order_acq_rel);
        }
        if (instance == nullptr)
            return;
        // A CUse that begins from now on finds or builds another instance (so the mutex must be
        // free meanwhile); one that began before may still hold this one.
        while (sUsers.load(std::memory_order_acquire) != 0)
            std::this_thread::yield();
        delete instance;
    }

    // The owning pointer. Plain storage with nothing to destroy at exit, so that it stays usable
    // for a late caller.
    static inline std::atomic<T*> m_pSingleton{nullptr};
    static inline std::mutex mMutex;
    static inline bool sExitHookSet = false;  // guarded by mMutex
    static inline std::atomic<int> sUsers{0};  // CUse objects alive
};
