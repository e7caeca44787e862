#include "download/Downloader.h"

#include "DigestingStreamBuf.h"

#include "basictools/logger/CLog.h"
#include "basictools/signature.h"
#include "install/Check.h"
#include "platform/Folders.h"

#include <Poco/URI.h>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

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
    mMd5.clear();  // a verification without a transfer matches nothing
    mSha256.clear();
    try
    {
        const std::string requestUrl = CreatePath(data);
        state = Downloading;
        if (DeltaDownload(*data, path))
        {
            stopRequests.TryPop();
            return;
        }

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
        CheckRoom(*data, path);

        client.StartingAt(data->startingPosition).Setup(requestUrl);
        if (client.HasSetupSucceeded() && client.GetStart() != data->startingPosition && client.GetStart() != 0)
        {
            // A part from elsewhere fits neither the partial file nor a fresh one.
            Log().buildLog("download", eLogInfo, "Server answered from byte ", client.GetStart(), " instead of ",
                           data->startingPosition, "; downloading ", path, " from the start");
            client.StartingAt(0).Setup(requestUrl);
        }
        totalLength = client.GetTotalLenght();

        if (!client.HasSetupSucceeded())
            state = client.GetResult() == HttpClient::ConnectionFailed ? Stopped : Failed;
        else if (client.GetStart() != 0 && client.GetStart() != data->startingPosition)
        {
            Log().buildLog("download", eLogError, "Server sent ", path, " from byte ", client.GetStart(),
                           " when asked for the whole file");
            state = Failed;
        }
        else
            Transfer(*data, path);
        Log().buildLog("download", eLogInfo, "Download complete (", path, ")");
        if (state == Downloading)
        {
            const DownloadState verdict = CheckDownload(data, data->file);
            if (verdict == Failed)
            {
                // Nobody may open an unverified installer, nor resume from it.
                fs::remove(path);
                data->startingPosition = 0;
                position = 0;
            }
            else if (!data->zchunkUrl.empty() && !data->seed.empty())
                // Made after the verdict, as a job of its own: the installation need not wait.
                active->Send([this, data, path] { MakeDeltaCandidate(*data, path); });
            state = verdict;
        }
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

void DownloaderBackgrounder::Transfer(Data& data, const fs::path& path)
{
    // A body from byte 0 while partial bytes are kept is the whole file again: it replaces them.
    const bool replace = client.GetStart() != data.startingPosition;
    if (replace)
    {
        Log().buildLog("download", eLogInfo, "Server ignored the range request; downloading ", path,
                       " from the start");
        data.startingPosition = 0;
    }

    // The kept bytes are digested once, here; the body as it is written, on a second thread, so
    // that hashing does not slow the transfer down.
    CDigest digest(!Check::ReleaseKey().empty());
    if (data.startingPosition > 0 && digest.UpdateFromFile(path.string()) != data.startingPosition)
        throw std::runtime_error("cannot read the partial file");

    // Opened only now, so that a refused request leaves no empty file.
    std::ofstream file(path.string(), std::ios::binary | (replace ? std::ios::trunc : std::ios::app));
    if (!file.is_open())
        throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
    DigestingStreamBuf digesting(*file.rdbuf(), digest);
    std::ostream out(&digesting);
    // A full disk does not clear up by asking the server again: the download fails at once.
    const auto writeFailure = [&] {
        return std::runtime_error("cannot write " + path.string() + ": " + std::strerror(digesting.WriteError()));
    };

    progress = client.GetProgress();
    // A read that gets nothing has met the body's end or a failure; HasBytesToRead tells which.
    while (client.HasBytesToRead())
    {
        client.Read(out);
        if (digesting.WriteError() != 0)
            throw writeFailure();
        position = client.GetPosition();
        // Without a length from the server, the release's size tells how far the download is.
        progress = client.GetTotalLenght() > 0 || data.expectedSize <= 0
                       ? client.GetProgress()
                       : static_cast<double>(position) / static_cast<double>(data.expectedSize);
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

    digesting.Finish();
    if (digesting.WriteError() != 0)
        throw writeFailure();
    digest.Finish();
    mMd5 = digest.Md5Hex();
    mSha256 = digest.Sha256Hex();
}

void DownloaderBackgrounder::CheckRoom(const Data& data, const fs::path& path) const
{
    const std::int64_t needed = data.expectedSize - data.startingPosition;
    const std::int64_t available = Platform::FreeSpace(path.parent_path().string());
    if (available >= 0 && needed > available)
        throw std::runtime_error("not enough space: " + std::to_string(needed) + " bytes are needed and " +
                                 path.parent_path().string() + " has " + std::to_string(available) +
                                 " bytes free");
}

DownloadState DownloaderBackgrounder::CheckDownload(std::shared_ptr<Data> data, std::string file)
{
    DownloadState verdict = Completed;
    std::int64_t expected = totalLength;
    if (totalLength <= 0)
    {
        Log().buildLog("download", eLogError, "Invalid expected size for ", data->file, " (", totalLength, ")");
        expected = data->expectedSize;  // the description's size, 0 when it has none
    }
    position = Check::ComputeSize(file);
    if (expected <= 0)
    {
        // An empty or unmeasured file never passes.
        Log().buildLog("download", eLogError, "No size to verify ", file, " against");
        verdict = Failed;
    }
    else if (position != expected)
    {
        Log().buildLog("download", eLogError, "The size of ", file, " is ", position, " while ", expected,
                       " is expected");
        verdict = Failed;
    }

    // Always set, so that the confirm file is written without reading the file again.
    checksum = mMd5;
    sha256 = mSha256;
    if (!data->checksum.empty())
    {
        Log().buildLog("download", eLogDebug, "Checksum : '", checksum, "'. Expected: '", data->checksum, "'");
        if (checksum != data->checksum)
        {
            Log().buildLog("download", eLogError, "Bad checksum for ", file);
            return Failed;
        }
    }
    else
        Log().buildLog("download", eLogWarning, "No expected checksum for ", file, ". Can't verify download.");
    return CheckSignature(*data, file) ? verdict : Failed;
}

bool DownloaderBackgrounder::CheckSignature(const Data& data, const std::string& file) const
{
    const std::string& key = Check::ReleaseKey();
    if (key.empty())
        return true;
    if (data.signature.empty())
    {
        Log().buildLog("download", eLogError, "No signature for ", file, "; only signed releases are installed");
        return false;
    }
    if (!data.release.sha256.empty() && data.release.sha256 != mSha256)
    {
        Log().buildLog("download", eLogError, "Bad sha256 for ", file, ": '", mSha256, "'. Expected: '",
                       data.release.sha256, "'");
        return false;
    }
    ReleaseStatement statement = data.release;
    statement.size = position;
    statement.sha256 = mSha256;
    const std::string why = statement.Why();
    if (!why.empty())
    {
        Log().buildLog("download", eLogError, "Cannot verify ", file, ": ", why);
        return false;
    }
    // The statement names this product and version: a release signed for another one, or an
    // older one served in place of this, fails here like a forged one.
    if (!signature::Verify(key, statement.Text(), data.signature))
    {
        Log().buildLog("download", eLogError, "Bad signature for ", file, ": the release key did not sign sku ",
                       statement.sku, ", version ", statement.version, ", platform ", statement.platform, ", file ",
                       statement.file, ", size ", statement.size, ", sha256 ", statement.sha256, ", package-sha256 ",
                       statement.packageSha256);
        return false;
    }
    return true;
}

}  // namespace Toravex::UpdateManager
