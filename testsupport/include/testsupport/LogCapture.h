#pragma once

#include <string>

namespace Toravex::Testing {

// Registers log categories (TORAVEX_LOG syntax, e.g. "update_manager=debug") in a fresh
// process-wide engine and captures standard output. Finish() destroys the engine, whose last
// pass flushes every buffer, and returns what was printed. Only one capture at a time; threads
// that log must have finished their work before Finish().
class LogCapture
{
public:
    explicit LogCapture(const std::string& categories);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string Finish();

private:
    bool mActive = true;
};

}  // namespace Toravex::Testing
