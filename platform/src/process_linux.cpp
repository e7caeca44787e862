#include "platform/Process.h"

#include <X11/Xlib.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace Toravex::Platform {

std::string ImagePathOf(const void* address)
{
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr)
        return {};
    return info.dli_fname;
}

const void* CurrentThreadHandle()
{
    return reinterpret_cast<const void*>(pthread_self());
}

void ReplaceProcess(const std::string& path, const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
}

namespace {

// Starts `program` with standard input from /dev/null and standard output on `outputFd` (or
// /dev/null when it is -1). Returns the child's pid, or -1 when it could not be started.
pid_t Spawn(const std::string& program, const std::vector<std::string>& arguments, int outputFd)
{
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (outputFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : -1;
}

int WaitFor(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
    {
        if (errno != EINTR)
            return kProgramNotStarted;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

}  // namespace

int RunProgram(const std::string& program, const std::vector<std::string>& arguments, std::string* output)
{
    if (output == nullptr)
    {
        const pid_t pid = Spawn(program, arguments, -1);
        return pid < 0 ? kProgramNotStarted : WaitFor(pid);
    }

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return kProgramNotStarted;
    const pid_t pid = Spawn(program, arguments, fds[1]);
    close(fds[1]);
    if (pid < 0)
    {
        close(fds[0]);
        return kProgramNotStarted;
    }
    char buffer[4096];
    for (;;)
    {
        const ssize_t count = read(fds[0], buffer, sizeof buffer);
        if (count > 0)
            output->append(buffer, static_cast<std::size_t>(count));
        else if (count == 0 || errno != EINTR)
            break;
    }
    close(fds[0]);
    return WaitFor(pid);
}

bool StartProgram(const std::string& program, const std::vector<std::string>& arguments)
{
    const pid_t pid = Spawn(program, arguments, -1);
    if (pid < 0)
        return false;
    std::thread([pid] { WaitFor(pid); }).detach();
    return true;
}

bool HasDisplay()
{
    const auto named = [](const char* variable) {
        const char* value = std::getenv(variable);
        return value != nullptr && *value != '\0';
    };
    if (!named("DISPLAY") && !named("WAYLAND_DISPLAY"))
        return false;
    // The GUI toolkit speaks X11 (under Wayland through XWayland), so the X server must answer.
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return false;
    XCloseDisplay(display);
    return true;
}

}  // namespace Toravex::Platform
