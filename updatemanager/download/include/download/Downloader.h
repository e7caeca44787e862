#pragma once

#include "basictools/ReleaseStatement.h"
#include "download/Active.h"
#include "download/HttpClient.h"
#include "download/SharedQueue.h"

#include "basictools/CDigest.h"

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
// so that an interrupted download resumes, and verifies the result by size, MD5 and, when
// releases are signed, SHA-256 and signature. The file is digested as it is written (a kept
// prefix once, before the transfer goes on), on a second thread, and never read again.
//
// The GUI thread calls StartDownload and StopDownload and reads `state`, `progress` and, once
// `state` is Completed, `checksum` and `sha256`; everything else belongs to the worker thread.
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
        // Signed releases only, ignored while Check::ReleaseKey() is empty: the statement the
        // file must match (its size and sha256, when given, are the expected ones; the
        // verification puts the file's own in their place) and its base64 signature.
        ReleaseStatement release;
        std::string signature;
        // Releases with a zchunk form only: its URL and header digest, and the product's seed
        // (the zchunk form of the installed release), which need not exist. A verified download
        // leaves its own zchunk form beside `file` (DeltaCandidate) for KeepDeltaCandidate.
        std::string zchunkUrl;
        std::string zchunkHeaderSha256;
        std::string seed;
    };

    // Where a download of `file` keeps its zchunk form: assembled there by a delta download,
    // and made there from a whole one, by a job of its own after the verdict.
    static boost::filesystem::path DeltaCandidate(const std::string& file);
    // After an installation: the zchunk form of `file` replaces `seed`, once it is made. The
    // destructor waits for both. Any thread.
    void KeepDeltaCandidate(const std::string& file, const boost::filesystem::path& seed);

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
    // The file's MD5 and, when releases are signed, SHA-256 (hexadecimal), set by the
    // verification; read only after `state` shows Completed, whose store publishes them.
    std::string checksum;
    std::string sha256;

private:
    // Throws when the file's folder has no room for the rest of the release's size.
    void CheckRoom(const Data& data, const boost::filesystem::path& path) const;
    // Reads the accepted answer's body into the file and digests the file (the kept bytes and the
    // body); leaves `state` Downloading when the body ended. Throws with the system's error text
    // when the file cannot be opened or written.
    void Transfer(Data& data, const boost::filesystem::path& path);
    // Downloads the release through its zchunk form against the seed. True when the job is over
    // (`state` Completed or Stopped); false, with the reason logged and nothing left in `path`,
    // when the whole file is to be downloaded instead.
    bool DeltaDownload(Data& data, const boost::filesystem::path& path);
    // Makes the zchunk form of a verified whole download for the next seed; a failure is logged only.
    void MakeDeltaCandidate(const Data& data, const boost::filesystem::path& path) const;
    // Whether the file is the release the maker signed; logs why not. True while releases are
    // not signed.
    bool CheckSignature(const Data& data, const std::string& file) const;

    std::unique_ptr<ActiveDownloader> active;
    SharedQueue<int> stopRequests;     // pending stop requests; only the count matters
    HttpClient client;
    std::int64_t position = 0;         // the client's output position; after verification, the file's size
    std::int64_t totalLength = 0;      // announced by the server: offset + body length
    std::mutex downloadMutex;          // held by the worker for the whole of one HTTP download
    std::atomic<bool> closing{false};  // set by the destructor: queued jobs do nothing
    // The digests of the file as the last transfer wrote it; empty when none ran. Worker only.
    std::string mMd5;
    std::string mSha256;
};

}  // namespace Toravex::UpdateManager
