#pragma once

#include <memory>
#include <string>
#include <vector>

namespace Toravex::UpdateManager {

// Looks in one place for an installed product. Get sets `found` to whether the thing it looks
// at is present, and returns true only when it also wrote a version into `version`. It never
// clears `version`.
class VersionFinder
{
public:
    virtual ~VersionFinder() = default;
    virtual bool Get(std::string& version, bool& found) const = 0;
};

// A bundle whose CFBundleVersion is the installed version.
class FileVersionFinder : public VersionFinder
{
public:
    explicit FileVersionFinder(const std::string& path);
    bool Get(std::string& version, bool& found) const override;

    // A leading "<pf86>", "<pf64>", "<data>" or "<user>" replaced by its folder; any other token
    // leaves the path unchanged.
    static std::string ReplaceKnownLocation(std::string path);

    const std::string& GetPath() const { return path; }

private:
    std::string path;
};

// A registry key: stored, but there is no registry here, so it never finds anything.
class RegKeyVersionFinder : public VersionFinder
{
public:
    RegKeyVersionFinder(const std::wstring& key, const std::wstring& second, const std::wstring& third);
    bool Get(std::string& version, bool& found) const override;

    const std::wstring& GetKeyPath() const { return keyPath; }
    const std::wstring& GetLeafName() const { return leafName; }

private:
    std::wstring keyPath;      // before the last slash or backslash
    std::wstring leafName;     // after it
    std::wstring secondEntry;
    std::wstring thirdEntry;
    std::string resultText;
};

// The rules of one product, tried in order until one yields a version.
class VersionFinderSet : public VersionFinder
{
public:
    // `version` becomes "unknown" first, so a product whose item exists but yields no version
    // is found with version "unknown".
    bool Get(std::string& version, bool& found) const override;

    void Add(std::unique_ptr<VersionFinder> finder) { finders.push_back(std::move(finder)); }
    std::size_t Size() const { return finders.size(); }
    const VersionFinder& At(std::size_t index) const { return *finders.at(index); }

private:
    std::vector<std::unique_ptr<VersionFinder>> finders;
};

}  // namespace Toravex::UpdateManager
