#include "Run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Toravex::Helper {

RunResult RunProgram(const std::vector<std::string>& argv)
{
    RunResult result;
    int pipeFds[2];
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
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environment);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    if (spawned != 0)
    {
        close(pipeFds[0]);
        result.lastErrorLine = "cannot start " + argv[0] + ": " + std::strerror(spawned);
        return result;
    }

    std::string output;
    char buffer[4096];
    for (;;)
    {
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
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {}
    result.succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;

    while (!output.empty() && (output.back() == '\n' || output.back() == '\r'))
        output.pop_back();
    const auto lineStart = output.find_last_of('\n');
    result.lastErrorLine = lineStart == std::string::npos ? output : output.substr(lineStart + 1);
    return result;
}

} // namespace Toravex::Helper
