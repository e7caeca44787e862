#pragma once

#include <boost/filesystem/path.hpp>

#include <optional>
#include <string>

namespace Toravex::Testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const boost::filesystem::path& Path() const { return mPath; }
    boost::filesystem::path operator/(const std::string& name) const { return mPath / name; }

private:
    boost::filesystem::path mPath;
};

// Points HOME at a fresh temporary folder and unsets XDG_CACHE_HOME, so that the updater's
// downloads go below it; restores both after.
class TempHome
{
public:
    TempHome();
    ~TempHome();

    const boost::filesystem::path& Path() const { return mDir.Path(); }
    // Where the updater keeps its downloads with this HOME; not created here.
    boost::filesystem::path Downloads() const { return mDir / ".cache" / "toravex-updater" / "downloads"; }

private:
    TempDir mDir;
    std::optional<std::string> mPreviousHome;
    std::optional<std::string> mPreviousCache;
};

// Writes `content` to `path`, replacing the file; missing parent folders are created.
void WriteFile(const boost::filesystem::path& path, const std::string& content);
// The file's whole content; empty when it cannot be read.
std::string ReadFile(const boost::filesystem::path& path);
// "i % 251" for every byte: content whose shifts and truncations are all told apart.
std::string PatternContent(std::size_t length);

}  // namespace Toravex::Testing
