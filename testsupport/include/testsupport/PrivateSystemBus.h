#pragma once

#include <boost/filesystem/path.hpp>

#include <sys/types.h>

#include <optional>
#include <string>

namespace Toravex::Testing {

// A private system bus with a mock polkit authority, from scripts/with-system-bus.sh, for the
// life of the object. While it lives, DBUS_SYSTEM_BUS_ADDRESS in this process names it, so no
// client reaches the machine's own bus. With a helper, the bus starts it on demand with
// "--root ROOT --installer INSTALLER".
class PrivateSystemBus
{
public:
    struct Options
    {
        std::string helper;  // empty: no service to start on demand
        std::string installer;
        boost::filesystem::path root;
        bool deny = false;  // polkit denies everything
        unsigned idleSeconds = 0;  // 0: the helper's own default
    };

    explicit PrivateSystemBus(const Options& options);
    PrivateSystemBus() : PrivateSystemBus(Options{}) {}
    ~PrivateSystemBus();
    PrivateSystemBus(const PrivateSystemBus&) = delete;
    PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

    const std::string& Address() const { return mAddress; }
    // Whether the mock polkit authority allows the helper's install action.
    void SetAllowed(bool allowed);
    // While `hang` is set, the mock polkit authority holds every authorization call unanswered;
    // ReleasePolkitCalls answers those held so far.
    void SetPolkitHang(bool hang);
    void ReleasePolkitCalls();
    bool HasHangingPolkitCalls() const;
    // The mock polkit authority's log of the calls it received, one line each.
    std::string PolkitCalls() const;
    // Whether `name` has an owner on the bus now.
    bool HasOwner(const std::string& name) const;
    // Ends the bus daemon: every connection to it breaks.
    void StopBus();

private:
    pid_t mScript = -1;
    int mInput = -1;  // the script's command ends when this closes
    pid_t mDaemon = -1;
    std::string mAddress;
    std::string mPolkitCalls;  // path of the mock's call log
    std::optional<std::string> mPreviousAddress;
};

// The stand-in package installer (testsupport/scripts/recording-installer.sh).
std::string RecordingInstallerPath();

}  // namespace Toravex::Testing
