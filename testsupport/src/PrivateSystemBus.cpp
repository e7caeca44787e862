/*
 * Starts scripts/with-system-bus.sh with a shell command that prints the bus address, the daemon
 * pid and the polkit call log path on one line, then blocks reading its stdin. The constructor
 * parses that line and points DBUS_SYSTEM_BUS_ADDRESS at the bus. The script's stdin stays a pipe
 * until the destructor closes it, which ends the command. The control methods run dbus-send, which
 * inherits that variable.
 */
#include "testsupport/PrivateSystemBus.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <vector>

// Passing environ to posix_spawnp lets children inherit the current environment, including the bus
// address set by the constructor.
extern char** environ;

namespace Toravex::Testing {
namespace {

const std::string kSourceDir = TORAVEX_SOURCE_DIR;

// Spawns `argv` with `input` on stdin and `output` on stdout (-1 keeps the parent's).
pid_t Spawn(const std::vector<std::string>& argv, int input, int output)
{
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input >= 0)
        posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
    if (output >= 0)
        posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    pid_t pid = -1;
    const int r = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (r != 0)
        throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

std::string ReadAll(int fd)
{
    std::string text;
    char buffer[1024];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, std::size_t(got));
    return text;
}

// Runs `argv` (argv[0] looked up on PATH) and returns its standard output; empty when it fails.
std::string RunAndRead(const std::vector<std::string>& argv)
{
    int output[2];
    // O_CLOEXEC keeps the pipe ends out of the child except for its dup2 copy on stdout. Closing
    // the parent's write end below then lets ReadAll reach end of file.
    if (pipe2(output, O_CLOEXEC) != 0)
        return "";
    const pid_t pid = Spawn(argv, -1, output[1]);
    close(output[1]);
    std::string text = ReadAll(output[0]);
    close(output[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A nonzero exit or a death by signal gives an empty string, which the callers treat as
    // failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "";
}

}  // namespace

PrivateSystemBus::PrivateSystemBus(const Options& options)
{
    if (const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"))
        mPreviousAddress = previous;

    std::vector<std::string> argv = {kSourceDir + "/scripts/with-system-bus.sh"};
    if (!options.helper.empty())
        argv.insert(argv.end(), {"--helper", options.helper, "--installer", options.installer, "--root",
                                 options.root.string()});
    if (options.idleSeconds != 0)
        argv.insert(argv.end(), {"--idle-timeout", std::to_string(options.idleSeconds)});
    if (options.deny)
        argv.push_back("--deny");
    // The command prints three variables from its environment on one line, then exec cat holds it
    // open until its stdin pipe closes.
    argv.insert(argv.end(), {"--", "/bin/sh", "-c",
                             "echo \"$DBUS_SYSTEM_BUS_ADDRESS $TORAVEX_TEST_BUS_PID $TORAVEX_TEST_POLKIT_CALLS\"; exec cat >/dev/null"});

    int input[2];
    int output[2];
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot create pipes");
    mScript = Spawn(argv, input[0], output[1]);
    close(input[0]);
    close(output[1]);
    // Holding the write end of the stdin pipe keeps the command running until the destructor
    // closes it.
    mInput = input[1];

    // The first line is the command's; the script prints nothing else on stdout.
    std::string line;
    char c;
    while (read(output[0], &c, 1) == 1 && c != '\n')
        line.push_back(c);
    close(output[0]);
    std::istringstream fields(line);
    // For a line "ADDR 4242 /tmp/calls.log", the address and the pid are read as words, and
    // getline takes the rest as the log path.
    fields >> mAddress >> mDaemon >> std::ws;
    std::getline(fields, mPolkitCalls);
    // An empty address or a pid that did not parse means the command's line never came.
    if (mAddress.empty() || mDaemon <= 0)
        throw std::runtime_error("the private system bus did not start");
    setenv("DBUS_SYSTEM_BUS_ADDRESS", mAddress.c_str(), 1);
}

PrivateSystemBus::~PrivateSystemBus()
{
    // Closing the pipe ends the command's cat; waitpid then blocks until the script exits.
    close(mInput);
    int status = 0;
    waitpid(mScript, &status, 0);
    if (mPreviousAddress)
        setenv("DBUS_SYSTEM_BUS_ADDRESS", mPreviousAddress->c_str(), 1);
    else
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

namespace {

// Calls one of the mock polkit authority's control methods; its printed reply.
std::string CallPolkitMock(const std::string& method, const std::string& argument = "")
{
    std::vector<std::string> argv = {"dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.PolicyKit1",
                                     "/org/freedesktop/PolicyKit1/Authority", "org.freedesktop.DBus.Mock." + method};
    if (!argument.empty())
        argv.push_back(argument);
    const std::string reply = RunAndRead(argv);
    if (reply.empty())
        throw std::runtime_error("cannot reach the mock polkit authority");
    return reply;
}

}  // namespace

void PrivateSystemBus::SetAllowed(bool allowed)
{
    // Sends an empty string array for false and only the install action's id for true.
    CallPolkitMock("SetAllowed", allowed ? "array:string:com.Toravex.UpdaterHelper.install" : "array:string:");
}

void PrivateSystemBus::SetPolkitHang(bool hang)
{
    CallPolkitMock("SimulateHang", hang ? "boolean:true" : "boolean:false");
}

void PrivateSystemBus::ReleasePolkitCalls()
{
    CallPolkitMock("ReleaseHangingCalls");
}

bool PrivateSystemBus::HasHangingPolkitCalls() const
{
    // With --print-reply, dbus-send shows a boolean reply as "boolean true", and that is the text
    // searched for.
    return CallPolkitMock("HaveHangingCalls").find("boolean true") != std::string::npos;
}

bool PrivateSystemBus::HasOwner(const std::string& name) const
{
    // If dbus-send fails, the output is empty, so this returns false instead of throwing as the
    // polkit calls do.
    return RunAndRead({"dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                       "org.freedesktop.DBus.NameHasOwner", "string:" + name})
               .find("boolean true")
        != std::string::npos;
}

std::string PrivateSystemBus::PolkitCalls() const
{
    std::ifstream file(mPolkitCalls);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void PrivateSystemBus::StopBus()
{
    // Signals only the daemon pid parsed at start; the script is left for the destructor to wait
    // for.
    kill(mDaemon, SIGTERM);
}

std::string RecordingInstallerPath()
{
    return kSourceDir + "/testsupport/scripts/recording-installer.sh";
}


}  // namespace Toravex::Testing
