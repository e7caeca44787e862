// UpdaterHelper: the system service that runs the package installer as root for the updater.
//
// The bus starts it on demand. For every call of Send(s source, ay message) it asks polkit
// whether the calling bus name may perform the install action (the desktop's agent may ask for
// an administrator's password), then accepts only the package installer's own command line on
// an existing package file, runs the installer with an argument vector in a clean environment,
// and replies "ok" when it exited with 0, else its last stderr line. Requests are served one at
// a time on the main thread; the service exits after an idle period.
#include "Request.h"
#include "Run.h"

#include <systemd/sd-bus.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using namespace Toravex::Helper;
using Clock = std::chrono::steady_clock;

const char* const kServiceName = "com.Toravex.UpdaterHelper";
const char* const kObjectPath = "/com/Toravex/UpdaterHelper";
const char* const kInterface = "com.Toravex.UpdaterHelper";
const char* const kAction = "com.Toravex.UpdaterHelper.install";
// Long enough for an administrator to answer the password prompt.
constexpr std::uint64_t kAuthorizationTimeoutUsec = 10ull * 60 * 1000000;

struct Options
{
    std::string root = "/";
    std::string installer = UPDATER_PACKAGE_INSTALLER;
    unsigned idleSeconds = 60;
};

struct Service
{
    Options options;
    sd_bus* bus = nullptr;
    Clock::time_point lastRequest = Clock::now();
};

void Log(const std::string& line)
{
    std::fprintf(stderr, "UpdaterHelper: %s\n", line.c_str());
}

// True only when polkit answers that `sender` is authorized; any error denies.
bool IsAuthorized(sd_bus* bus, const char* sender, std::string& why)
{
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int authorized = 0;
    int challenge = 0;
    const std::uint32_t kAllowUserInteraction = 1;
    int r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.PolicyKit1",
                                           "/org/freedesktop/PolicyKit1/Authority",
                                           "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization");
    if (r >= 0)
        r = sd_bus_message_append(call, "(sa{sv})sa{ss}us", "system-bus-name", 1, "name", "s", sender, kAction, 0,
                                  kAllowUserInteraction, "");
    if (r >= 0)
        r = sd_bus_call(bus, call, kAuthorizationTimeoutUsec, &error, &reply);
    if (r >= 0)
        r = sd_bus_message_enter_container(reply, SD_BUS_TYPE_STRUCT, "bba{ss}");
    if (r >= 0)
        r = sd_bus_message_read(reply, "bb", &authorized, &challenge);
    if (r < 0)
        why = std::string("authorization failed: ") + (sd_bus_error_is_set(&error) ? error.name : std::strerror(-r));
    else if (!authorized)
        why = "not authorized";
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    return r >= 0 && authorized;
}

// The answer to one request, and the reason to log when it is a refusal.
std::string Serve(Service& service, sd_bus_message* call, const char* sender, std::string& refusal)
{
    refusal.clear();
    if (!IsAuthorized(service.bus, sender, refusal))
        return refusal;

    const char* source = nullptr;
    const void* bytes = nullptr;
    std::size_t size = 0;
    if (sd_bus_message_has_signature(call, "say") <= 0 || sd_bus_message_read(call, "s", &source) < 0 ||
        sd_bus_message_read_array(call, 'y', &bytes, &size) < 0)
    {
        refusal = "malformed request";
        return refusal;
    }
    const Request request =
        ParseRequest(std::string_view(static_cast<const char*>(bytes), size), service.options.installer);
    if (!request.accepted)
    {
        refusal = request.reason;
        return refusal;
    }
    refusal = CheckPackage(request.package);
    if (!refusal.empty())
        return refusal;

    Log(std::string("running the installer for ") + sender + " (" + source + ") on " + request.package);
    const auto run =
        RunProgram({service.options.installer, "-verboseR", "-target", service.options.root, "-pkg", request.package});
    if (run.succeeded)
        return "ok";
    Log("the installer failed: " + run.lastErrorLine);
    // A failure never answers "ok", whatever the installer printed last.
    return run.lastErrorLine.empty() || run.lastErrorLine == "ok" ? "installation failed" : run.lastErrorLine;
}

int OnMessage(sd_bus_message* call, void* userdata, sd_bus_error* /*error*/)
{
    if (!sd_bus_message_is_method_call(call, kInterface, "Send"))
        return 0; // sd-bus answers unknown methods
    auto& service = *static_cast<Service*>(userdata);
    const char* sender = sd_bus_message_get_sender(call);
    std::string refusal = "no sender";
    const std::string answer = sender ? Serve(service, call, sender, refusal) : refusal;
    if (!refusal.empty())
        Log(std::string("refused ") + (sender ? sender : "an unknown caller") + ": " + refusal);

    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(call, &reply);
    if (r >= 0)
        r = sd_bus_message_append_array(reply, 'y', answer.data(), answer.size());
    if (r >= 0)
        r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    if (r < 0)
        Log(std::string("cannot reply: ") + std::strerror(-r));
    service.lastRequest = Clock::now();
    return 1;
}

bool ParseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string name = argv[i];
        if (i + 1 >= argc)
            return false;
        const std::string value = argv[++i];
        if (name == "--root")
            options.root = value;
        else if (name == "--installer")
            options.installer = value;
        else if (name == "--idle-timeout")
            options.idleSeconds = unsigned(std::strtoul(value.c_str(), nullptr, 10));
        else
            return false;
    }
    return !options.root.empty() && options.root.front() == '/' && !options.installer.empty() &&
           options.installer.front() == '/';
}

} // namespace

int main(int argc, char** argv)
{
    Service service;
    if (!ParseOptions(argc, argv, service.options))
    {
        std::fprintf(stderr, "usage: UpdaterHelper [--root ABSOLUTE_DIR] [--installer ABSOLUTE_PATH] "
                             "[--idle-timeout SECONDS]\n");
        return 2;
    }
    umask(022);
    if (chdir("/") != 0)
        return 1;

    int r = sd_bus_open_system(&service.bus);
    if (r >= 0)
        r = sd_bus_add_object(service.bus, nullptr, kObjectPath, OnMessage, &service);
    if (r >= 0)
        r = sd_bus_request_name(service.bus, kServiceName, 0);
    if (r < 0)
    {
        Log(std::string("cannot serve on the system bus: ") + std::strerror(-r));
        sd_bus_flush_close_unref(service.bus);
        return 1;
    }

    const auto idle = std::chrono::seconds(service.options.idleSeconds);
    for (;;)
    {
        r = sd_bus_process(service.bus, nullptr);
        if (r < 0)
            break; // the bus went away
        if (r > 0)
            continue;
        const auto left = idle - (Clock::now() - service.lastRequest);
        if (left <= Clock::duration::zero())
            break;
        r = sd_bus_wait(service.bus,
                        std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(left).count()));
        if (r < 0 && r != -EINTR)
            break;
    }
    // Give the name up first, so that a request arriving now starts a new instance.
    sd_bus_release_name(service.bus, kServiceName);
    while (sd_bus_process(service.bus, nullptr) > 0)
    {}
    sd_bus_flush_close_unref(service.bus);
    return 0;
}
