#pragma once

#include "download/SharedQueue.h"

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace Toravex::UpdateManager {

// An active object: one thread that runs the jobs sent to it, one after another, in order.
class ActiveDownloader
{
public:
    // Starts the worker thread; a thread that cannot start throws std::system_error.
    static std::unique_ptr<ActiveDownloader> createActive(const std::string& name);

    // Runs the jobs already queued, then ends and joins the thread.
    virtual ~ActiveDownloader();
    ActiveDownloader(const ActiveDownloader&) = delete;
    ActiveDownloader& operator=(const ActiveDownloader&) = delete;

    // Queues a job; callable from any thread.
    void Send(std::function<void()> job);

private:
    explicit ActiveDownloader(const std::string& name);
    void Run();
    void DoDone();  // only ever run as a job, on the worker thread

    std::string name;  // for the worker's log lines
    SharedQueue<std::function<void()>> queue;
    std::thread thread;
    bool done = false;  // touched by the worker thread only
};

}  // namespace Toravex::UpdateManager
