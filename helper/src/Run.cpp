/*
 * Starts a program with posix_spawn and reads its standard error through a pipe, until end of file
 * or the deadline. It then reaps the child and reports whether it exited with 0, along with the
 * last stderr line. The steps run strictly in order: the pipe is drained or the process group
 * killed before waitpid is called.
 */
#include "Run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

namespace Toravex::Helper {

RunResult RunProgram(const std::vector<std::string>& argv, std::chrono::seconds limit)
{
    RunResult result;
    int pipeFds[2];
    // O_CLOEXEC keeps both pipe ends out of the child. The dup2 onto stderr gives the child a copy
    // without that flag.
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
    {
        result.lastErrorLine = std::string("cannot create a pipe: ") + std::strerror(errno);
        return result;
    }

    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char lang[] = "LANG=C";
    char* environment[] = {path, lang, nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    // A process group of its own, so that a time-out stops whatever the program started too.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environment);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end is closed here so that end of file arrives once the child, and
    // anything it started that still holds stderr, has exited.
    close(pipeFds[1]);
    if (spawned != 0)
    {
        close(pipeFds[0]);
        result.lastErrorLine = "cannot start " + argv[0] + ": " + std::strerror(spawned);
        return result;
    }

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    bool timedOut = false;
    std::string output;
    char buffer[4096];
    for (;;)
    {
        // With a zero limit there is no deadline, and read simply blocks until output or end of
        // file.
        if (limit.count() > 0)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd readable{pipeFds[0], POLLIN, 0};
            // Each poll waits at most 60 s, keeping the milliseconds within int.
            if (left.count() <= 0 || poll(&readable, 1, int(std::min<long long>(left.count(), 60000))) == 0)
            {
                // A poll time-out that ends before the deadline (the 60 s cap) just waits again.
                if (Clock::now() < deadline)
                    continue;
                timedOut = true;
                // The negative pid signals the whole group. Setting pgroup 0 made the child's pid
                // its group id.
                kill(-pid, SIGKILL);
                break;
            }
        }
        const ssize_t got = read(pipeFds[0], buffer, sizeof buffer);
        if (got > 0)
        {
            output.append(buffer, std::size_t(got));
            // Only the last line matters; keep the tail bounded.
            if (output.size() > 65536)
                output.erase(0, output.size() - 4096);
        }
        else if (got == 0 || errno != EINTR)
        {
            break;
        }
    }
    close(pipeFds[0]);

    int status = 0;
    // Retries after a signal so the child is always reaped and leaves no zombie.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {}
    result.succeeded = !timedOut && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (timedOut)
    {
        result.lastErrorLine = argv[0] + " took longer than " + std::to_string(limit.count()) + " s and was stopped";
        return result;
    }

    // Trailing line ends are dropped first, so "a\nb\n\n" yields "b" and not an empty line.
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r'))
        output.pop_back();
    const auto lineStart = output.find_last_of('\n');
    result.lastErrorLine = lineStart == std::string::npos ? output : output.substr(lineStart + 1);
    return result;
}

} // namespace Toravex::Helper
