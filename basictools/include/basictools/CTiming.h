#pragma once

#include <chrono>
#include <string>

namespace Toravex {

// Scoped timer: logs "<name> : <duration> <unit>" (category "timing", level notice) when it
// goes out of scope.
class CTiming
{
public:
    CTiming(const std::string& name, bool inMillis);
    virtual ~CTiming();

    // Elapsed time since construction in the timer's unit, truncated; records the end time.
    virtual long GetDuration();
    // "ms" or "micros".
    virtual std::string GetUnit();

private:
    std::string mName;
    bool mInMillis;
    std::chrono::system_clock::time_point mStart;
    std::chrono::system_clock::time_point mEnd;
};

}  // namespace Toravex
