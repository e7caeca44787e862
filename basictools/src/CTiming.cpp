/*
 * Scoped timer that takes a start time at construction and logs the elapsed time from its
 * destructor under the "timing" category.
 */
#include "basictools/CTiming.h"

#include "basictools/logger/CLog.h"

namespace Toravex {

CTiming::CTiming(const std::string& name, bool inMillis)
    : mName(name), mInMillis(inMillis), mStart(std::chrono::system_clock::now()), mEnd()
{
}

CTiming::~CTiming()
{
    // Called from the destructor, GetDuration and GetUnit resolve to CTiming's own versions, not a
    // subclass's overrides.
    const long duration = GetDuration();
    Log().buildLog("timing", eLogNotice, mName, " : ", duration, " ", GetUnit());
}

long CTiming::GetDuration()
{
    mEnd = std::chrono::system_clock::now();
    const long micros = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(mEnd - mStart).count());
    // Truncates toward zero: 2500 microseconds gives 2 in millisecond mode.
    return mInMillis ? micros / 1000 : micros;
}

std::string CTiming::GetUnit()
{
    return mInMillis ? "ms" : "micros";
}

}  // namespace Toravex
