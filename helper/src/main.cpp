// UpdaterHelper: the system service that runs the package installer as root for the updater.
//
// The bus starts it on demand. Each call of Send(s source, ay message[, a{say} entries]) goes
// through these steps, and any refusal ends it with a short reply and one log line:
//   1. the request is parsed: only the package installer's own command line, and the release's
//      statement and signature from the entries; a malformed one is refused at once;
//   2. polkit is asked whether the calling bus name may perform the install action, with the
//      product and version as details for the administrator's prompt; any error denies;
//   3. the package is opened once, without following links, and copied into a root-owned staging
//      folder while it is hashed;
//   4. the statement's signature is verified with the built-in release key, the copy's hash must
//      be the statement's package-sha256, and the version must not be lower than the product's
//      receipt;
//   5. the installer runs on the copy, with a time limit; on success the receipt records the
//      version.
// Polkit is asked asynchronously, so a caller whose authentication agent never answers blocks no
// one else. Steps 3 to 5 run on one worker thread, one installation at a time, and only while
// the caller is still on the bus. At start, it has the installer roll back an installation that
// was cut short. The service exits after an idle period.
#include "Log.h"
#include "Release.h"
#include "Request.h"
#include "Run.h"
#include "Staging.h"

#include <systemd/sd-bus.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace Toravex;
using namespace Toravex::Helper;
using Clock = std::chrono::steady_clock;

const char* const kServiceName = "com.Toravex.UpdaterHelper";
const char* const kObjectPath = "/com/Toravex/UpdaterHelper";
const char* const kInterface = "com.Toravex.UpdaterHelper";
const char* const kAction = "com.Toravex.UpdaterHelper.install";
// Long enough for an administrator to answer the password prompt.
constexpr std::uint64_t kAuthorizationTimeoutUsec = 10ull * 60 * 1000000;
// Requests between their arrival and their reply, in all and per user: a flood gets "busy".
constexpr std::size_t kMaxRequests = 32;
constexpr std::size_t kMaxRequestsPerUser = 4;
constexpr std::size_t kMaxEntrySize = 4096;
const std::string kReleaseKey = UPDATER_PUBLIC_KEY;  // empty: releases are not signed

struct Options
{
    std::string root = "/";
    std::string installer = UPDATER_PACKAGE_INSTALLER;
    unsigned idleSeconds = 60;
    unsigned installerSeconds = 30 * 60;
};

// Everything a request needs once it is parsed, as plain text for the worker thread.
struct Job
{
    std::uint64_t id = 0;
    std::string sender;
    std::string source;
    std::string package;
    ReleaseClaim release;
};

struct Pending
{
    sd_bus_message* call = nullptr;  // referenced until the reply is sent
    uid_t uid = 0;
    Job job;
};

struct Outcome
{
    std::uint64_t id;
    std::string answer;
};

struct Service;

// One installation at a time, on a thread of its own with its own bus connection.
class Worker
{
public:
    explicit Worker(Service& service) : mService(service), mThread([this] { Run(); }) {}
    ~Worker()
    {
        {
            std::lock_guard lock(mMutex);
            mStopping = true;
        }
        mCondition.notify_one();
        mThread.join();
    }

    void Add(Job job)
    {
        {
            std::lock_guard lock(mMutex);
            mJobs.push_back(std::move(job));
        }
        mCondition.notify_one();
    }

private:
    void Run();
    std::string Install(const Job& job, sd_bus* bus);

    Service& mService;
    std::mutex mMutex;
    std::condition_variable mCondition;
    std::deque<Job> mJobs;
    bool mStopping = false;
    std::thread mThread;
};

struct Service
{
    Options options;
    std::string staging;
    std::string receipts;
    sd_bus* bus = nullptr;
    int wakeFd = -1;
    Clock::time_point lastActivity = Clock::now();
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, Pending> pending;  // main thread only

    std::mutex outcomesMutex;
    std::deque<Outcome> outcomes;  // from the worker to the main thread

    std::unique_ptr<Worker> worker;

    void Finish(std::uint64_t id, std::string answer)
    {
        {
            std::lock_guard lock(outcomesMutex);
            outcomes.push_back({id, std::move(answer)});
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = write(wakeFd, &one, sizeof one);
    }
};

std::string CallerName(const Job& job)
{
    return job.sender + " (" + job.source + ")";
}

// Main thread: sends the answer and forgets the request.
void Reply(Service& service, std::uint64_t id, const std::string& answer)
{
    const auto found = service.pending.find(id);
    if (found == service.pending.end())
        return;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(found->second.call, &reply);
    if (r >= 0)
        r = sd_bus_message_append_array(reply, 'y', answer.data(), answer.size());
    if (r >= 0)
        r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    if (r < 0)
        Log(std::string("cannot reply to ") + found->second.job.sender + ": " + std::strerror(-r));
    sd_bus_message_unref(found->second.call);
    service.pending.erase(found);
    service.lastActivity = Clock::now();
}

void Refuse(Service& service, std::uint64_t id, const std::string& reason)
{
    const auto found = service.pending.find(id);
    if (found != service.pending.end())
        Log("refused " + CallerName(found->second.job) + ": " + reason);
    Reply(service, id, reason);
}

// The polkit answer for one request; main thread. Any error denies.
struct AuthorizationContext
{
    Service* service;
    std::uint64_t id;
};

int OnAuthorization(sd_bus_message* reply, void* userdata, sd_bus_error* /*error*/)
{
    const std::unique_ptr<AuthorizationContext> context(static_cast<AuthorizationContext*>(userdata));
    Service& service = *context->service;
    const auto found = service.pending.find(context->id);
    if (found == service.pending.end())
        return 0;
    int authorized = 0;
    int challenge = 0;
    std::string why;
    const sd_bus_error* error = sd_bus_message_get_error(reply);
    if (error)
        why = std::string("authorization failed: ") + error->name;
    else if (sd_bus_message_enter_container(reply, SD_BUS_TYPE_STRUCT, "bba{ss}") < 0 ||
             sd_bus_message_read(reply, "bb", &authorized, &challenge) < 0)
        why = "authorization failed: malformed answer";
    else if (!authorized)
        why = "not authorized";
    if (!why.empty())
    {
        Refuse(service, context->id, why);
        return 0;
    }
    service.worker->Add(found->second.job);
    return 0;
}

// Asks polkit about `sender`, with interaction allowed; the answer reaches OnAuthorization.
int AskPolkit(Service& service, const Pending& request)
{
    sd_bus_message* call = nullptr;
    const auto& statement = request.job.release.statement;
    const std::string product = statement ? statement->sku : "an update";
    const std::string version = statement ? statement->version : "";
    const std::string file = statement ? statement->file : request.job.package;
    const std::uint32_t kAllowUserInteraction = 1;
    int r = sd_bus_message_new_method_call(service.bus, &call, "org.freedesktop.PolicyKit1",
                                           "/org/freedesktop/PolicyKit1/Authority",
                                           "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization");
    if (r >= 0)
        r = sd_bus_message_append(call, "(sa{sv})sa{ss}us", "system-bus-name", 1, "name", "s",
                                  request.job.sender.c_str(), kAction, 3, "product", product.c_str(), "version",
                                  version.c_str(), "file", file.c_str(), kAllowUserInteraction, "");
    auto* context = new AuthorizationContext{&service, request.job.id};
    if (r >= 0)
        r = sd_bus_call_async(service.bus, nullptr, call, OnAuthorization, context, kAuthorizationTimeoutUsec);
    if (r < 0)
        delete context;
    sd_bus_message_unref(call);
    return r;
}

// Reads the optional entries: "statement" (its canonical text) and "signature".
bool ReadEntries(sd_bus_message* call, ReleaseClaim& release)
{
    if (sd_bus_message_enter_container(call, SD_BUS_TYPE_ARRAY, "{say}") < 0)
        return false;
    int r;
    while ((r = sd_bus_message_enter_container(call, SD_BUS_TYPE_DICT_ENTRY, "say")) > 0)
    {
        const char* name = nullptr;
        const void* bytes = nullptr;
        std::size_t size = 0;
        if (sd_bus_message_read(call, "s", &name) < 0 || sd_bus_message_read_array(call, 'y', &bytes, &size) < 0 ||
            sd_bus_message_exit_container(call) < 0)
            return false;
        // A statement is a few hundred bytes and a signature 88: a larger entry is no request
        // of the updater's, and is not kept while polkit is asked.
        if (size > kMaxEntrySize)
            return false;
        const std::string_view value(static_cast<const char*>(bytes), size);
        if (std::strcmp(name, "statement") == 0)
        {
            release.statement = ReleaseStatement::Parse(value);
            if (!release.statement)
                return false;
        }
        else if (std::strcmp(name, "signature") == 0)
            release.signature = std::string(value);
    }
    return r >= 0 && sd_bus_message_exit_container(call) >= 0;
}

// Parses a request; empty when it may go on to polkit, else the refusal.
std::string ParseCall(Service& service, sd_bus_message* call, Job& job)
{
    const char* source = nullptr;
    const void* bytes = nullptr;
    std::size_t size = 0;
    const bool withEntries = sd_bus_message_has_signature(call, "saya{say}") > 0;
    if ((!withEntries && sd_bus_message_has_signature(call, "say") <= 0) || sd_bus_message_read(call, "s", &source) < 0 ||
        sd_bus_message_read_array(call, 'y', &bytes, &size) < 0 || (withEntries && !ReadEntries(call, job.release)))
        return "malformed request";
    job.source = source;
    const Request request =
        ParseRequest(std::string_view(static_cast<const char*>(bytes), size), service.options.installer);
    if (!request.accepted)
        return request.reason;
    job.package = request.package;
    if (!kReleaseKey.empty() && !job.release.statement)
        return "no signed release statement";
    return {};
}

int OnMessage(sd_bus_message* call, void* userdata, sd_bus_error* /*error*/)
{
    if (!sd_bus_message_is_method_call(call, kInterface, "Send"))
        return 0;  // sd-bus answers unknown methods
    auto& service = *static_cast<Service*>(userdata);
    service.lastActivity = Clock::now();

    const std::uint64_t id = service.nextId++;
    Pending& request = service.pending[id];
    request.call = sd_bus_message_ref(call);
    request.job.id = id;
    const char* sender = sd_bus_message_get_sender(call);
    request.job.sender = sender ? sender : "an unknown caller";
    if (!sender)
        return Refuse(service, id, "no sender"), 1;

    // The bus daemon vouches for the caller's user; a user may have only a few requests open.
    sd_bus_creds* creds = nullptr;
    const bool knownUser = sd_bus_query_sender_creds(call, SD_BUS_CREDS_EUID, &creds) >= 0 &&
                           sd_bus_creds_get_euid(creds, &request.uid) >= 0;
    sd_bus_creds_unref(creds);
    std::size_t sameUser = 0;
    for (const auto& [otherId, other] : service.pending)
        sameUser += other.uid == request.uid ? 1 : 0;
    if (!knownUser)
        return Refuse(service, id, "unknown caller"), 1;
    if (service.pending.size() > kMaxRequests || sameUser > kMaxRequestsPerUser)
        return Refuse(service, id, "busy: too many requests, try again later"), 1;

    const std::string refusal = ParseCall(service, call, request.job);
    if (!refusal.empty())
        return Refuse(service, id, refusal), 1;
    const int r = AskPolkit(service, request);
    if (r < 0)
        Refuse(service, id, std::string("authorization failed: ") + std::strerror(-r));
    return 1;
}

void Worker::Run()
{
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0)
        bus = nullptr;
    for (;;)
    {
        Job job;
        {
            std::unique_lock lock(mMutex);
            mCondition.wait(lock, [this] { return mStopping || !mJobs.empty(); });
            if (mJobs.empty())
                break;
            job = std::move(mJobs.front());
            mJobs.pop_front();
        }
        mService.Finish(job.id, Install(job, bus));
    }
    sd_bus_flush_close_unref(bus);
}

// Whether `name` still has an owner on the bus; false when that cannot be told.
bool IsOnBus(sd_bus* bus, const std::string& name)
{
    sd_bus_message* reply = nullptr;
    int owned = 0;
    const bool asked = bus && sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "NameHasOwner", nullptr, &reply, "s",
                                                 name.c_str()) >= 0 &&
                       sd_bus_message_read(reply, "b", &owned) >= 0;
    sd_bus_message_unref(reply);
    return asked && owned;
}

std::string Worker::Install(const Job& job, sd_bus* bus)
{
    const auto refuse = [&job](const std::string& reason) {
        Log("refused " + CallerName(job) + ": " + reason);
        return reason;
    };
    if (!IsOnBus(bus, job.sender))
        return refuse("the caller has gone");

    const Options& options = mService.options;
    StagedPackage staged;
    std::string why = StagePackage(job.package, mService.staging, staged);
    if (why.empty())
        why = CheckRelease(job.release, kReleaseKey, staged.Sha256(), mService.receipts);
    if (!why.empty())
        return refuse(why);
    const auto& statement = job.release.statement;
    if (statement)
        Log("verified the release statement of " + statement->sku + " " + statement->version + " (" + statement->file +
            ", package sha256 " + staged.Sha256() + (kReleaseKey.empty() ? ", unsigned build" : ", signature valid") +
            ")");

    Log("running the installer for " + CallerName(job) + " on " + job.package);
    const auto run = RunProgram({options.installer, "-verboseR", "-target", options.root, "-pkg", staged.Path()},
                                std::chrono::seconds(options.installerSeconds));
    if (!run.succeeded)
    {
        Log("the installer failed: " + run.lastErrorLine);
        // A failure never answers "ok", whatever the installer printed last.
        return run.lastErrorLine.empty() || run.lastErrorLine == "ok" ? "installation failed" : run.lastErrorLine;
    }
    if (statement && !WriteReceipt(mService.receipts, statement->sku, statement->version))
        Log("cannot record the receipt of " + statement->sku + " " + statement->version);
    return "ok";
}

bool ParseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string name = argv[i];
        if (i + 1 >= argc)
            return false;
        const std::string value = argv[++i];
        char* end = nullptr;
        if (name == "--root")
            options.root = value;
        else if (name == "--installer")
            options.installer = value;
        else if (name == "--idle-timeout")
            options.idleSeconds = unsigned(std::strtoul(value.c_str(), &end, 10));
        else if (name == "--installer-timeout")
            options.installerSeconds = unsigned(std::strtoul(value.c_str(), &end, 10));
        else
            return false;
        if (end && (*end != '\0' || value.empty()))
            return false;
    }
    return !options.root.empty() && options.root.front() == '/' && !options.installer.empty() &&
           options.installer.front() == '/';
}

void Serve(Service& service)
{
    const auto idle = std::chrono::seconds(service.options.idleSeconds);
    for (;;)
    {
        int r = sd_bus_process(service.bus, nullptr);
        if (r < 0)
            break;  // the bus went away
        if (r > 0)
            continue;

        std::deque<Outcome> outcomes;
        {
            std::lock_guard lock(service.outcomesMutex);
            outcomes.swap(service.outcomes);
        }
        for (const auto& outcome : outcomes)
            Reply(service, outcome.id, outcome.answer);

        auto left = idle - (Clock::now() - service.lastActivity);
        if (service.pending.empty() && left <= Clock::duration::zero())
            break;
        if (!service.pending.empty())
            left = idle;  // never leave a caller without its reply

        std::uint64_t busTimeout = 0;
        int timeoutMs = int(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1;
        if (sd_bus_get_timeout(service.bus, &busTimeout) >= 0 && busTimeout != UINT64_MAX)
        {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            const std::uint64_t nowUsec = std::uint64_t(now.tv_sec) * 1000000 + std::uint64_t(now.tv_nsec) / 1000;
            const auto busMs = busTimeout > nowUsec ? int((busTimeout - nowUsec + 999) / 1000) : 0;
            timeoutMs = std::min(timeoutMs, busMs);
        }
        pollfd fds[2] = {{sd_bus_get_fd(service.bus), short(sd_bus_get_events(service.bus)), 0},
                         {service.wakeFd, POLLIN, 0}};
        r = poll(fds, 2, timeoutMs);
        if (r < 0 && errno != EINTR)
            break;
        if (r > 0 && (fds[1].revents & POLLIN))
        {
            std::uint64_t count = 0;
            [[maybe_unused]] auto got = read(service.wakeFd, &count, sizeof count);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    Service service;
    if (!ParseOptions(argc, argv, service.options))
    {
        std::fprintf(stderr, "usage: UpdaterHelper [--root ABSOLUTE_DIR] [--installer ABSOLUTE_PATH] "
                             "[--idle-timeout SECONDS] [--installer-timeout SECONDS]\n");
        return 2;
    }
    umask(022);
    if (chdir("/") != 0)
        return 1;
    if (kReleaseKey.empty())
        Log("this build installs unsigned releases: no release key was built in");

    // Root-owned state under the root: private staging copies and the per-product receipts.
    // The folder is private to root, as the package installer's journal beside them requires.
    const std::string root = service.options.root == "/" ? "" : service.options.root;
    const std::string state = root + "/var/lib/toravex-updater";
    service.staging = state + "/staging";
    service.receipts = state + "/receipts";
    if (!MakeFolders(state, 0700) || !MakeFolders(service.staging, 0700) || !MakeFolders(service.receipts, 0700))
    {
        Log("cannot create the helper's state folders under " + root + "/var/lib/toravex-updater");
        return 1;
    }
    ClearStaging(service.staging);
    // An installation cut short (the machine lost power, say) is rolled back before anything else.
    const auto recovered = RunProgram({service.options.installer, "-recover", "-target", service.options.root},
                                      std::chrono::seconds(service.options.installerSeconds));
    if (!recovered.succeeded)
        Log("the installer could not make " + service.options.root + " consistent: " + recovered.lastErrorLine);

    service.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int r = service.wakeFd >= 0 ? sd_bus_open_system(&service.bus) : -errno;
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
    service.worker = std::make_unique<Worker>(service);

    Serve(service);

    // Give the name up first, so that a request arriving now starts a new instance.
    sd_bus_release_name(service.bus, kServiceName);
    while (sd_bus_process(service.bus, nullptr) > 0)
    {}
    service.worker.reset();
    for (auto& [id, request] : service.pending)
        sd_bus_message_unref(request.call);
    sd_bus_flush_close_unref(service.bus);
    close(service.wakeFd);
    return 0;
}
