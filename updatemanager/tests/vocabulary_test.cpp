/*
 * Checks the update manager's shared vocabulary in four table-driven tests: version strings packed
 * into 64-bit numbers, the OS-range check against a substituted OS version, the status texts, and
 * listener registration on an event source. Each failing case prints its input, so a broken row
 * names itself. The OS test swaps the process-wide version source and puts the default back at its
 * end.
 */
#include "basictools/eventsystem.h"
#include "platform/OsVersion.h"
#include "updatemanager/ProductDescription.h"
#include "updatemanager/UpdateManagerEvent.h"
#include "updatemanager/UpdateStatus.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using namespace Toravex::UpdateManager;

namespace {

// Packs four version components into one number, 16 bits each with the first highest: V(1, 2, 3,
// 4) is 0x0001000200030004. Omitted components are zero, so V(10, 9) sorts below V(10, 9, 5).
constexpr std::uint64_t V(std::uint64_t a, std::uint64_t b, std::uint64_t c = 0, std::uint64_t d = 0)
{
    return a << 48 | b << 32 | c << 16 | d;
}

}  // namespace

// The table fixes the parser's contract. At least two dot-separated numbers are read, and only the
// first four count. A leading minus wraps, but 65536 is refused. A lone number, an empty
// component, a non-digit within the first four, or a surrounding space yields 0.
TEST(Vocabulary, StringVersionToIntReadsLikeLexicalCast)
{
    struct Case { std::string text; std::uint64_t expected; };
    const std::vector<Case> cases = {
        {"1.2.3.4", V(1, 2, 3, 4)},
        {"1.2.3.4.5", V(1, 2, 3, 4)},   // components after the fourth are ignored
        {"1.2.3.4.x", V(1, 2, 3, 4)},
        {"1.2", V(1, 2)},
        {"10.9.5", V(10, 9, 5)},
        {"010.2", V(10, 2)},
        {"-1.0", V(65535, 0)},          // a minus wraps modulo 65536
        {"+3.1", V(3, 1)},
        {"65535.65535", V(65535, 65535)},
        {"7", 0},
        {"", 0},
        {"1..2", 0},
        {"1.2.x", 0},
        {"65536.0", 0},
        {"1.2 ", 0},
        {" 1.2", 0},
        {"1.+", 0},
        {"1.0x10", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ProductDescription::StringVersionToInt(c.text), c.expected) << '"' << c.text << '"';
}

TEST(Vocabulary, IsOsSupportedComparesWithTheRunningSystem)
{
    struct Case { Toravex::Platform::OsVersion os; std::string min, max; bool expected; };
    const std::vector<Case> cases = {
        {{10, 9, 5}, "10.7", "10.9", true},
        {{10, 9, 5}, "10.7", "10.8", false},
        {{10, 9, 5}, "10.10", "", false},
        {{10, 9, 5}, "", "", true},
        {{10, 9, 5}, "", "abc", false},      // an unreadable maximum excludes everything
        {{10, 9, 5}, "abc", "", true},       // an unreadable minimum admits everything
        {{10, 9, 5}, "", "10.9.5", true},
        {{10, 9, 6}, "", "10.9.5", false},
        {{10, 9, 65535}, "", "10.9", true},  // every patch level of the maximum
        {{12, 0, 0}, "12", "", true},        // a lone major version means major.0
        {{12, 0, 0}, "13", "", false},
        {{13, 0, 0}, "13", "", true},
        {{12, 9, 9}, "", "12", true},        // the maximum side admits every 12.x
        {{13, 0, 0}, "", "12", false},
        {{0, 0, 0}, "99.0", "1.0", true},    // an unreadable OS version counts as supported
    };
    for (const auto& c : cases)
    {
        // The lambda captures the current case by reference; it stays valid because IsOsSupported
        // is called within the same iteration.
        Toravex::Platform::SetOsVersionSource([&] { return c.os; });
        ProductDescription description;
        description.platformMinVersion = c.min;
        description.platformMaxVersion = c.max;
        EXPECT_EQ(description.IsOsSupported(), c.expected)
            << c.os.major << "." << c.os.minor << "." << c.os.patch << " min " << c.min << " max " << c.max;
    }
    // An empty function restores the default source, so later tests see the real system version
    // again.
    Toravex::Platform::SetOsVersionSource({});
}

TEST(Vocabulary, StatusTexts)
{
    const std::vector<std::pair<int, std::string>> cases = {
        {0, "unknown"},
        {1, "up-to-date"},
        {2, "update needed"},
        {3, "download in progress"},
        {4, "download paused"},
        {5, "download error"},
        {6, "installer available"},
        {7, "installer start"},
        {8, "install in progress"},
        {9, "install complete"},
        {10, "latest update doesn't support this OS"},
        {11, "error"},
        {12, "<error state unknown>"},
        {-1, "<error state unknown>"},
    };
    // Casting raw integers also covers values outside the enumeration, 12 and -1, which both map
    // to the fallback text.
    for (const auto& [value, text] : cases)
        EXPECT_EQ(ToString(static_cast<UpdateStatus>(value)), text) << value;
}

namespace {

// Keeps the SKU of every event it receives, in arrival order, so the test can tell one delivery
// from two.
struct Recorder : Toravex::IEventListener<ProductChangedEvent>
{
    void notify(const ProductChangedEvent& event) override { received.push_back(event.sku); }
    std::vector<std::string> received;
};

}  // namespace

TEST(Vocabulary, EventSourceNotifiesEachListenerOnce)
{
    Toravex::EventSource<ProductChangedEvent> source;
    // Notifying with no listeners must simply do nothing.
    source.Notify({"nobody listens"});

    Recorder first;
    Recorder second;
    source.AddListener(&first);
    // Registering the same listener a second time must not cause a second delivery.
    source.AddListener(&first);
    source.AddListener(&second);
    source.AddListener(nullptr);  // a null listener is skipped
    source.Notify({"A"});
    EXPECT_EQ(first.received, std::vector<std::string>{"A"});
    EXPECT_EQ(second.received, std::vector<std::string>{"A"});

    source.RemoveListener(&first);
    // Removing a listener that is no longer registered must be harmless; afterwards only the
    // second recorder receives "B".
    source.RemoveListener(&first);
    source.Notify({"B"});
    EXPECT_EQ(first.received, std::vector<std::string>{"A"});
    EXPECT_EQ(second.received, (std::vector<std::string>{"A", "B"}));
}
