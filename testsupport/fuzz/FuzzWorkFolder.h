#pragma once

#include <boost/filesystem.hpp>

#include <string>

namespace Toravex::Testing {

// A fuzz target's private scratch folder under the system's temporary folder: made on the first
// call, removed at exit. One per target program, named after `prefix`.
inline const boost::filesystem::path& FuzzWorkFolder(const std::string& prefix)
{
    struct Folder
    {
        explicit Folder(const std::string& prefix)
            : path(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path(prefix + "-%%%%-%%%%-%%%%"))
        {
            boost::filesystem::create_directories(path);
        }
        ~Folder()
        {
            boost::system::error_code ignored;
            boost::filesystem::remove_all(path, ignored);
        }
        boost::filesystem::path path;
    };
    static const Folder folder(prefix);
    return folder.path;
}

}  // namespace Toravex::Testing
