/*
 * Swaps in a fresh logging singleton that reads TORAVEX_LOG while gtest captures stdout, and tears
 * that singleton down before taking the capture.
 */
#include "testsupport/LogCapture.h"

#include "basictools/logger/CLog.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace Toravex::Testing {

LogCapture::LogCapture(const std::string& categories)
{
    setenv("TORAVEX_LOG", categories.c_str(), 1);
    testing::internal::CaptureStdout();
    CSingleton<CLog>::destroyInstance();  // the next engine reads the categories
    CSingleton<CLog>::getInstance();
}

LogCapture::~LogCapture()
{
    if (mActive)
        Finish();
}

std::string LogCapture::Finish()
{
    mActive = false;
    // The engine is destroyed before the capture is taken, so its final flush lands in the
    // captured text.
    CSingleton<CLog>::destroyInstance();
    unsetenv("TORAVEX_LOG");
    return testing::internal::GetCapturedStdout();
}

}  // namespace Toravex::Testing
