#pragma once

#include "basictools/CSingleton.h"

#include <boost/lockfree/spsc_queue.hpp>

#include <atomic>
#include <thread>

namespace Toravex::UpdateManager {

class Installer;

// The process-wide worker that runs installation jobs one after another.
//
// The GUI thread is the only producer of the input queue and the only consumer of the output
// queue; the worker is the other side of both. Nobody blocks: the worker polls every 500 ms.
// Shutdown (ExitAndJoin or destruction):
//   1. exitRequested is set;
//   2. the worker finishes the job in hand and every job still queued;
//   3. it sees the flag after its next 500 ms sleep on an empty queue and returns;
//   4. the caller's join returns.
// The thread never owns an Installer: a scheduled one must stay alive and in place until it has
// been popped from the output queue.
class InstallThread : public CSingleton<InstallThread>
{
public:
    using Queue = boost::lockfree::spsc_queue<Installer*, boost::lockfree::capacity<32>>;

    InstallThread();
    ~InstallThread() override;

    // Null is ignored; with 32 jobs waiting the job is dropped.
    void ScheduleInstall(Installer* installer);
    bool HasOutputCommand();
    // The oldest finished job, or null.
    Installer* PopOutputCommand();
    void ExitAndJoin();
    // The worker loop; runs on `thread`.
    void Run();

private:
    std::thread thread;
    std::atomic<bool> exitRequested{false};
    Queue inputQueue;
    Queue outputQueue;
};

}  // namespace Toravex::UpdateManager
