// The downloader's delta path: a release's zchunk form assembled against the product's seed.
#include "download/Downloader.h"
#include "download/ZchunkDelta.h"

#include "basictools/logger/CLog.h"
#include "install/Check.h"
#include "platform/Folders.h"

#include <boost/filesystem/operations.hpp>

namespace fs = boost::filesystem;

namespace Toravex::UpdateManager {

// The candidate sits beside the download's own file with ".zck" appended, so "pkg.tar" gives
// "pkg.tar.zck". MakeDeltaCandidate writes it, KeepDeltaCandidate moves it onto the seed, and a
// failed verification here removes it.
fs::path DownloaderBackgrounder::DeltaCandidate(const std::string& file)
{
    return file + ".zck";
}

// Returns true when the delta path has settled the download, with state set to Stopped or
// Completed. False means the caller must fetch the whole file instead, and every false return has
// first logged why.
bool DownloaderBackgrounder::DeltaDownload(Data& data, const fs::path& path)
{
    // Without a zchunk URL or a seed path the fallback is silent. The checks below it log their
    // reason.
    if (data.zchunkUrl.empty() || data.seed.empty())
        return false;
    const std::string name = path.filename().string();
    std::string why;
    if (data.startingPosition > 0)
        why = "the whole file's download is under way";  // resumed as it began
    else if (!IsSha256Hex(data.zchunkHeaderSha256))
        why = "the release gives no zchunk header digest";
    else if (data.expectedSize <= 0)
        why = "the release gives no size to verify against";
    else if (!fs::exists(data.seed))
        why = "there is no seed yet";
    if (!why.empty())
    {
        Log().buildLog("download", eLogInfo, "No delta for ", name, ": ", why, "; downloading the whole file");
        return false;
    }

    // `digest` is fed by the unpacking inside ZchunkDelta, so its values cover the unpacked output
    // rather than the compressed bytes that crossed the network.
    CDigest digest(!Check::ReleaseKey().empty());
    ZchunkDelta delta(
        client, [this] { return stopRequests.TryPop() || closing; }, [this](double fraction) { progress = fraction; });
    const ZchunkDelta::Outcome outcome =
        delta.Run({data.zchunkUrl, data.zchunkHeaderSha256, data.seed, DeltaCandidate(data.file), path}, digest);
    // A stop also covers a lost connection. The work file is left in place for the next attempt,
    // and returning true keeps the caller from starting a whole-file download over it.
    if (outcome == ZchunkDelta::Stopped)
    {
        Log().buildLog("download", eLogInfo, "Delta download of ", name, " stopped (", delta.Why(), ") after ",
                       delta.SeedBytes(), " bytes from the seed and ", delta.NetworkBytes(),
                       " bytes from the network so far are kept");
        state = Stopped;
        return true;
    }
    if (outcome == ZchunkDelta::Unusable)
    {
        Log().buildLog("download", eLogWarning, "Delta download of ", name, " failed: ", delta.Why(),
                       "; downloading the whole file");
        return false;
    }

    Log().buildLog("download", eLogInfo, "Delta download of ", name, ": ", delta.SeedBytes(),
                   " bytes from the seed, ", delta.NetworkBytes(), " bytes from the network, ", delta.KeptBytes(),
                   " bytes kept from before, ", delta.OutputSize(), " bytes unpacked");
    // The digests the unpacking produced stand as this download's own, because CheckDownload runs
    // against these members just as it would after a whole-file transfer.
    mMd5 = digest.Md5Hex();
    mSha256 = digest.Sha256Hex();
    totalLength = data.expectedSize;  // no server announced the unpacked file's length
    const DownloadState verdict = CheckDownload(std::make_shared<Data>(data), data.file);
    if (verdict == Completed)
    {
        state = Completed;
        return true;
    }
    Log().buildLog("download", eLogWarning, "Delta download of ", name,
                   " failed the verification; downloading the whole file");
    // Both the unpacked output and the work file are removed and position goes back to 0. This
    // makes the whole-file download start from its first byte instead of appending to a rejected
    // file.
    boost::system::error_code ignored;
    fs::remove(path, ignored);
    fs::remove(DeltaCandidate(data.file), ignored);
    position = 0;
    return false;
}

// A compression failure is only logged, so the whole download it was made from is unaffected and
// there is simply no new candidate.
void DownloaderBackgrounder::MakeDeltaCandidate(const Data& data, const fs::path& path) const
{
    try
    {
        Zchunk::Compress(path, DeltaCandidate(data.file));
    }
    catch (const std::exception& error)
    {
        Log().buildLog("download", eLogWarning, "No seed from ", path, ": ", error.what());
    }
}

void DownloaderBackgrounder::KeepDeltaCandidate(const std::string& file, const fs::path& seed)
{
    // Queued behind the job that may still be making the candidate.
    active->Send([candidate = DeltaCandidate(file), seed] {
        boost::system::error_code error;
        // With no candidate there is nothing to keep; the seed in place stays as it was.
        if (!fs::exists(candidate, error))
            return;
        std::string why;
        // The rename is tried only once the seed's folder exists. The warning prefers the folder's
        // reason over the rename's error.
        if (Platform::CreatePrivateFolder(seed.parent_path().string(), why))
            fs::rename(candidate, seed, error);
        if (!why.empty() || error)
            Log().buildLog("update_manager", eLogWarning, "Could not keep the seed ", seed, ": ",
                           why.empty() ? error.message() : why);
        else
            Log().buildLog("update_manager", eLogInfo, "Kept ", seed, " for the next delta download");
    });
}

}  // namespace Toravex::UpdateManager
