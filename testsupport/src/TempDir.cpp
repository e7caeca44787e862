/*
 * Provides temporary folders that are removed when their objects are destroyed, a scoped swap of
 * HOME and XDG_CACHE_HOME, and small whole-file read and write helpers.
 */
#include "testsupport/TempDir.h"

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace fs = boost::filesystem;

namespace Toravex::Testing {

// unique_path replaces each % with a random hex digit, giving names such as
// toravex-test-3f9a-0c1e-b27d.
TempDir::TempDir() : mPath(fs::temp_directory_path() / fs::unique_path("toravex-test-%%%%-%%%%-%%%%"))
{
    fs::create_directories(mPath);
}

TempDir::~TempDir()
{
    // Removal errors go into this error code and are dropped, so a failed removal does not throw
    // from the destructor.
    boost::system::error_code ignored;
    fs::remove_all(mPath, ignored);
}

namespace {

void Restore(const char* variable, const std::optional<std::string>& value)
{
    if (value)
        setenv(variable, value->c_str(), 1);
    else
        unsetenv(variable);
}

}  // namespace

TempHome::TempHome()
{
    if (const char* home = std::getenv("HOME"))
        mPreviousHome = home;
    if (const char* cache = std::getenv("XDG_CACHE_HOME"))
        mPreviousCache = cache;
    setenv("HOME", mDir.Path().c_str(), 1);
    unsetenv("XDG_CACHE_HOME");
}

TempHome::~TempHome()
{
    Restore("HOME", mPreviousHome);
    Restore("XDG_CACHE_HOME", mPreviousCache);
}

void WriteFile(const fs::path& path, const std::string& content)
{
    if (path.has_parent_path())
        fs::create_directories(path.parent_path());
    // trunc drops any old content, and binary mode writes the bytes unchanged.
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    out << content;
}

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string PatternContent(std::size_t length)
{
    std::string content(length, '\0');
    // The value wraps at 251, so in 300 bytes the byte at index 260 holds 9.
    for (std::size_t i = 0; i < length; ++i)
        content[i] = static_cast<char>(i % 251);
    return content;
}

}  // namespace Toravex::Testing
