#include "download/Downloader.h"

#include "basictools/logger/CLog.h"
#include "install/Check.h"

#include <Poco/URI.h>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <fstream>

namespace fs = boost::filesystem;

namespace Toravex::UpdateManager {

const std::string DownloaderBackgrounder::kDefaultScheme = "http";

DownloaderBackgrounder::DownloaderBackgrounder(const std::string& name)
{
    // Started once every member exists.
    active = ActiveDownloader::createActive(name);
}

DownloaderBackgrounder::~DownloaderBackgrounder()
{
    closing = true;
    StopDownload(true);
    // The worker must end while the members its jobs use still exist.
    active.reset();
}

void DownloaderBackgrounder::StartDownload(Data data)
{
    auto shared = std::make_shared<Data>(std::move(data));
    state = Idle;
    if (boost::algorithm::istarts_with(shared->url, "ftp"))
    {
        active->Send([this, shared] { FtpDownload(shared); });
        return;
    }
    // "https" also begins with "http" and stays as it is.
    if (!boost::algorithm::istarts_with(shared->url, "http"))
        shared->url = "http://" + shared->url;
    active->Send([this, shared] { HttpDownload(shared); });
}

void DownloaderBackgrounder::StopDownload(bool wait)
{
    if (state == Downloading)
        stopRequests.Push(1);
    if (wait)
        std::lock_guard<std::mutex> lock(downloadMutex);
}

bool DownloaderBackgrounder::HasStopped() const
{
    const DownloadState current = state;
    return current != Downloading && current != Idle;
}

void DownloaderBackgrounder::FtpDownload(std::shared_ptr<Data> data)
{
    // Without a verdict the update window would wait forever.
    Log().buildLog("download", eLogError, "FTP downloads are not supported: ", HttpClient::WithoutPassword(data->url));
    state = Failed;
}

std::string DownloaderBackgrounder::CreatePath(std::shared_ptr<Data> data)
{
    Poco::URI uri(data->url);
    if (uri.getScheme().empty())
        uri.setScheme(kDefaultScheme);
    return uri.toString();
}

void DownloaderBackgrounder::HttpDownload(std::shared_ptr<Data> data)
{
    std::lock_guard<std::mutex> lock(downloadMutex);
    if (closing)
        return;

    const fs::path path(data->file);
    const std::string shownUrl = HttpClient::WithoutPassword(data->url);
    Log().buildLog("download", eLogInfo, "HttpDownload Start ", shownUrl, " -> ", path,
                   " (expected size: ", data->expectedSize, ", checksum: ", data->checksum);
    try
    {
        const std::string requestUrl = CreatePath(data);
        state = Downloading;

        const std::int64_t existing = fs::exists(path) ? static_cast<std::int64_t>(fs::file_size(path)) : 0;
        if (existing != data->startingPosition)
        {
            // A partial file that does not match the resume offset is thrown away.
            data->startingPosition = 0;
            fs::remove(path);
        }
        progress = data->expectedSize <= 0 || data->startingPosition < 0
                       ? 0.0
                       : std::min(1.0, static_cast<double>(data->startingPosition) /
                                           static_cast<double>(data->expectedSize));

        // Chunks of 8 KiB gather in a larger buffer, to spare a write call per chunk.
        std::ofstream out;
        out.rdbuf()->pubsetbuf(fileBuffer.data(), static_cast<std::streamsize>(fileBuffer.size()));
        out.open(path.string(), std::ios::binary | std::ios::app);
        client.StartingAt(data->startingPosition);
        client.Setup(requestUrl);
        totalLength = client.GetTotalLenght();

        if (!client.HasSetupSucceeded())
            state = client.GetResult() == HttpClient::ConnectionFailed ? Stopped : Failed;
        else
        {
            if (data->startingPosition > 0 && client.GetResponseStatus() == 200)
            {
                // The server ignored the range and sends the whole file: appending it to the
                // partial bytes would corrupt the file, so start the file over.
                Log().buildLog("download", eLogInfo, "Server ignored the range request; downloading ", path,
                               " from the start");
                out.close();
                out.open(path.string(), std::ios::binary | std::ios::trunc);
                data->startingPosition = 0;
                client.StartingAt(0);
                totalLength = client.GetTotalLenght();
            }
            progress = client.GetProgress();
            while (client.HasBytesToRead())
            {
                if (client.Read(out) == 0)
                {
                    state = Stopped;
                    break;
                }
                progress = client.GetProgress();
                position = client.GetPosition();
                if (stopRequests.TryPop() || closing)
                {
                    state = Stopped;
                    break;
                }
            }
            if (client.GetResult() == HttpClient::Interrupted)
                state = Stopped;
            else if (client.GetResult() == HttpClient::Failed)
                state = Failed;
        }

        out.close();
        Log().buildLog("download", eLogInfo, "Download complete (", path, ")");
        if (state == Downloading)
            state = CheckDownload(data, data->file);
    }
    catch (const std::exception& error)
    {
        Log().buildLog("download", eLogError, "Error while downloading ", shownUrl, " to ", data->file, " : ",
                       error.what());
        state = Failed;
    }
    // A stop request that came too late for this download must not stop the next one.
    stopRequests.TryPop();
}

DownloadState DownloaderBackgrounder::CheckDownload(std::shared_ptr<Data> data, std::string file)
{
    DownloadState verdict = Completed;
    if (totalLength <= 0)
        Log().buildLog("download", eLogError, "Invalid expected size for ", data->file, " (", totalLength, ")");
    else
    {
        position = Check::ComputeSize(file);
        if (position != totalLength)
        {
            Log().buildLog("download", eLogError, "The size of ", file, " is ", position, " while ", totalLength,
                           " is expected");
            verdict = Failed;
        }
    }

    checksum.clear();
    if (!data->checksum.empty())
    {
        checksum = Check::ComputeChecksum(file);
        Log().buildLog("download", eLogDebug, "Checksum : '", checksum, "'. Expected: '", data->checksum, "'");
        if (checksum == data->checksum)
            return verdict;
        Log().buildLog("download", eLogError, "Bad checksum for ", file);
        return Failed;
    }
    Log().buildLog("download", eLogWarning, "No expected checksum for ", file, ". Can't verify download.");
    return verdict;
}

}  // namespace Toravex::UpdateManager
