#pragma once

#include "download/Active.h"
#include "download/HttpClient.h"
#include "download/SharedQueue.h"

#include <boost/filesystem/path.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Toravex::UpdateManager {

enum DownloadState : std::int32_t
{
    Idle = 0,         // no download started since the last StartDownload
    Downloading = 1,  // a transfer is running
    Stopped = 2,      // ended before the end of the file; resumable
    Completed = 4,    // the transfer ended and the verification passed
    Failed = 5        // the download or its verification failed
};

// Downloads one product's installer on a worker thread of its own, appending to a partial file
// so that an interrupted download resumes, and verifies the result by size and MD5.
//
// The GUI thread calls StartDownload and StopDownload and reads `state`, `progress` and, once
// `state` is Completed, `checksum`; everything else belongs to the worker thread.
class DownloaderBackgrounder
{
public:
    struct Data
    {
        std::string url;
        std::string file;
        std::string checksum;               // expected MD5 as hexadecimal text; empty when unknown
        std::int64_t expectedSize = 0;      // the description's size; verified when the server sends none
        std::int64_t startingPosition = 0;  // bytes of `file` already downloaded
    };

    static const std::string kDefaultScheme;  // "http"

    // Starts the worker thread, labelled with the product's name.
    explicit DownloaderBackgrounder(const std::string& name);
    // Stops a running download and waits for it; jobs still queued are discarded.
    ~DownloaderBackgrounder();
    DownloaderBackgrounder(const DownloaderBackgrounder&) = delete;
    DownloaderBackgrounder& operator=(const DownloaderBackgrounder&) = delete;

    // Queues a download job and returns at once. GUI thread.
    void StartDownload(Data data);
    // Asks a running download to stop after the chunk in hand; with `wait`, returns only once
    // the worker has left it (at most the client's 10-second read time-out).
    void StopDownload(bool wait);
    bool HasStopped() const;

    // The jobs; worker thread only.
    void HttpDownload(std::shared_ptr<Data> data);
    void FtpDownload(std::shared_ptr<Data> data);
    std::string CreatePath(std::shared_ptr<Data> data);
    // Size (the server's total, else `expectedSize`) and MD5. A failed file is removed by the caller.
    DownloadState CheckDownload(std::shared_ptr<Data> data, std::string file);

    // Read by the GUI thread at any time.
    std::atomic<double> progress{0.0};
    std::atomic<DownloadState> state{Idle};
    // The MD5 computed during verification; read only after `state` shows Completed, whose
    // store publishes it. Empty when no checksum was expected.
    std::string checksum;

private:
    // Reads the accepted answer's body into the file; leaves `state` Downloading when it ended.
    void Transfer(Data& data, const boost::filesystem::path& path);

    std::unique_ptr<ActiveDownloader> active;
    SharedQueue<int> stopRequests;     // pending stop requests; only the count matters
    HttpClient client;
    std::int64_t position = 0;         // the client's output position; after verification, the file's size
    std::int64_t totalLength = 0;      // announced by the server: offset + body length
    std::vector<char> fileBuffer = std::vector<char>(128 * 1024);  // the output file's buffer
    std::mutex downloadMutex;          // held by the worker for the whole of one HTTP download
    std::atomic<bool> closing{false};  // set by the destructor: queued jobs do nothing
};

}  // namespace Toravex::UpdateManager
