/*
 * Runs the process-wide install worker. The GUI thread pushes Installer pointers onto the input
 * queue, the worker runs each job in turn and pushes it onto the output queue, and the GUI thread
 * collects it from there. Shutdown sets exitRequested and joins. The worker checks the flag only
 * after sleeping on an empty queue, so every job queued before shutdown still runs.
 */
#include "install/InstallThread.h"

#include "basictools/logger/CLog.h"
#include "install/Installer.h"

#include <chrono>

namespace Toravex::UpdateManager {

InstallThread::InstallThread()
{
    // Started last, once both queues exist.
    thread = std::thread([this] { Run(); });
}

InstallThread::~InstallThread()
{
    exitRequested = true;
    if (thread.joinable())
        thread.join();
}

void InstallThread::ScheduleInstall(Installer* installer)
{
    if (installer != nullptr)
        inputQueue.push(installer);
}

bool InstallThread::HasOutputCommand()
{
    return outputQueue.read_available() > 0;
}

Installer* InstallThread::PopOutputCommand()
{
    Installer* installer = nullptr;
    return outputQueue.pop(installer) ? installer : nullptr;
}

void InstallThread::ExitAndJoin()
{
    exitRequested.exchange(true);
    if (thread.joinable())
        thread.join();
}

void InstallThread::Run()
{
    Log().buildLog("install", eLogInfo, "Start install thread");
    if (exitRequested)
        return;
    for (;;)
    {
        Installer* installer = nullptr;
        // With nothing queued the worker sleeps 500 ms, then leaves only if exit was requested.
        if (!inputQueue.pop(installer))
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            if (exitRequested)
                return;
            continue;
        }
        if (installer == nullptr)
            continue;
        installer->Run();
        outputQueue.push(installer);  // dropped when 32 finished jobs wait
    }
}

}  // namespace Toravex::UpdateManager
