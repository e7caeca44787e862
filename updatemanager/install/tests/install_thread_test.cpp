/*
 * Tests InstallThread's queue: jobs scheduled by pointer run on its worker in order and come back
 * through PopOutputCommand, a null job is not handed back, and a worker loop started after
 * ExitAndJoin runs nothing. The jobs' files are missing, so each Run returns at once and no images
 * are needed.
 */
#include "install/InstallThread.h"
#include "install/Installer.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace Toravex::UpdateManager;
using Toravex::Testing::TempDir;

namespace {

// Jobs whose file is missing: Run sets UpdateNeeded and returns at once.
Installer MissingFileJob(const TempDir& folder, const std::string& name)
{
    // The file below folder is never created, so Run sets UpdateNeeded straight away.
    Installer job("http://host/" + name, folder / name, Unknown);
    job.SetStatus(InstallInProgress);
    return job;
}

}  // namespace

TEST(InstallThread, RunsJobsInOrderAndHandsThemBack)
{
    TempDir folder;
    Installer jobs[3] = {MissingFileJob(folder, "a.dmg"), MissingFileJob(folder, "b.dmg"), MissingFileJob(folder, "c.dmg")};
    InstallThread thread;
    // Popping an empty output queue returns nullptr instead of blocking.
    EXPECT_EQ(thread.PopOutputCommand(), nullptr);
    // The null job is scheduled first, yet only the three real jobs are expected back.
    thread.ScheduleInstall(nullptr);
    for (Installer& job : jobs)
        thread.ScheduleInstall(&job);

    std::vector<Installer*> finished;
    // Polls for at most 10 seconds, sleeping 10 ms whenever nothing is ready.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (finished.size() < 3 && std::chrono::steady_clock::now() < deadline)
    {
        if (thread.HasOutputCommand())
            finished.push_back(thread.PopOutputCommand());
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(finished.size(), 3u);
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(finished[i], &jobs[i]);
        EXPECT_EQ(jobs[i].GetStatus(), UpdateNeeded);
        EXPECT_EQ(jobs[i].GetProgress(), -1.0);
    }
    EXPECT_FALSE(thread.HasOutputCommand());

    // With an empty queue the worker sees the request after at most one 500 ms sleep.
    const auto start = std::chrono::steady_clock::now();
    thread.ExitAndJoin();
    // The exit time is recorded as a test property, not checked against a bound.
    RecordProperty("exit_and_join_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                            std::chrono::steady_clock::now() - start)
                                                            .count()));
}

TEST(InstallThread, WorkerStartedAfterAnExitRequestRunsNothing)
{
    TempDir folder;
    Installer job = MissingFileJob(folder, "a.dmg");
    InstallThread thread;
    thread.ExitAndJoin();

    thread.ScheduleInstall(&job);
    thread.Run();  // a worker loop that starts with the request already set
    // The job was never run, so its status is still the InstallInProgress it was given.
    EXPECT_EQ(job.GetStatus(), InstallInProgress);
    EXPECT_FALSE(thread.HasOutputCommand());
}
