#include "testsupport/TempDir.h"

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace fs = boost::filesystem;

namespace Toravex::Testing {

TempDir::TempDir() : mPath(fs::temp_directory_path() / fs::unique_path("toravex-test-%%%%-%%%%-%%%%"))
{
    fs::create_directories(mPath);
}

TempDir::~TempDir()
{
    boost::system::error_code ignored;
    fs::remove_all(mPath, ignored);
}

TempHome::TempHome()
{
    if (const char* home = std::getenv("HOME"))
        mPreviousHome = home;
    fs::create_directories(Downloads());
    setenv("HOME", mDir.Path().c_str(), 1);
}

TempHome::~TempHome()
{
    if (mPreviousHome)
        setenv("HOME", mPreviousHome->c_str(), 1);
    else
        unsetenv("HOME");
}

void WriteFile(const fs::path& path, const std::string& content)
{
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
    for (std::size_t i = 0; i < length; ++i)
        content[i] = static_cast<char>(i % 251);
    return content;
}

}  // namespace Toravex::Testing
