#include "platform/Process.h"

#include <X11/Xlib.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace Toravex::Platform {

std::string ImagePathOf(const void* address)
{
    Dl_info info{};
    link_map* image = nullptr;
    if (dladdr1(address, &info, reinterpret_cast<void**>(&image), RTLD_DL_LINKMAP) == 0)
        return {};
    // The loader names the main program by the argv[0] it was started with, which may be
    // relative or made up by whoever started it; the kernel knows the real file.
    if (image != nullptr && (image->l_name == nullptr || image->l_name[0] == '\0'))
    {
        char path[4096];
        const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
        return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
    }
    return info.dli_fname != nullptr ? info.dli_fname : "";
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
// /dev/null when it is -1). Returns the child's pid, or -1 when it could not be started; a
// program that cannot be run ends with kProgramNotStarted.
pid_t Spawn(const std::string& program, const std::vector<std::string>& arguments, int outputFd)
{
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0)
        return -1;
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0)
    {
        // Only async-signal-safe calls until exec: other threads of the parent may hold locks.
        // The child is killed when the thread that started it ends, so that a killed updater
        // leaves no unpacker behind; the caller waits for it on that thread.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
            _exit(kProgramNotStarted);
        if (dup2(devNull, STDIN_FILENO) < 0 || dup2(outputFd >= 0 ? outputFd : devNull, STDOUT_FILENO) < 0)
            _exit(kProgramNotStarted);
        execvp(program.c_str(), argv.data());
        _exit(kProgramNotStarted);
    }
    close(devNull);
    return pid;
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
