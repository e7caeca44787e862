/*
 * Runs queued jobs one after another on a thread of its own: createActive starts the thread, Send
 * queues a job from any thread, and destruction queues a last job that ends the loop, then joins.
 */
#include "download/Active.h"

#include "basictools/logger/CLog.h"

namespace Toravex::UpdateManager {

std::unique_ptr<ActiveDownloader> ActiveDownloader::createActive(const std::string& name)
{
    std::unique_ptr<ActiveDownloader> active(new ActiveDownloader(name));
    active->thread = std::thread([worker = active.get()] { worker->Run(); });
    return active;
}

ActiveDownloader::ActiveDownloader(const std::string& name) : name(name)
{
}

ActiveDownloader::~ActiveDownloader()
{
    // Queued behind every pending job, so those run first; the loop sees done only after this job
    // has run.
    Send([this] { DoDone(); });
    if (thread.joinable())
        thread.join();
}

void ActiveDownloader::Send(std::function<void()> job)
{
    queue.Push(std::move(job));
}

void ActiveDownloader::Run()
{
    Log().buildLog("download", eLogDebug, "ActiveDownloader Start Thread", name);
    while (!done)
    {
        std::function<void()> job;
        queue.WaitAndPop(job);
        if (job)
            job();
    }
    Log().buildLog("download", eLogDebug, "ActiveDownloader Exit Thread", name);
}

void ActiveDownloader::DoDone()
{
    done = true;
}

}  // namespace Toravex::UpdateManager
