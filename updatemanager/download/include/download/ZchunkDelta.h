#pragma once

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <functional>
#include <string>

namespace Toravex {
class CDigest;
}

namespace Toravex::UpdateManager {

class HttpClient;

// The zchunk form of a release file (libzck): compressed in content-defined chunks, with an
// index of the chunks' digests in its header. Publisher and updater make it with the same
// settings, so that a seed the updater makes from a whole download holds the published chunks.
namespace Zchunk {

// Writes `source` in zchunk form to `target` (through a temporary file renamed into place) and
// returns the SHA-256 of its header as hexadecimal text. Throws std::runtime_error.
std::string Compress(const boost::filesystem::path& source, const boost::filesystem::path& target);

}  // namespace Zchunk

// Downloads a release in zchunk form against a seed, the zchunk form of an older release:
//   1. fetches the header and refuses it unless its SHA-256 is the expected one;
//   2. keeps the chunks that an earlier, interrupted attempt left in the work file;
//   3. copies the chunks that the seed holds;
//   4. fetches the missing chunks with Range requests, many ranges a request while the server
//      answers them with multipart/byteranges, else one run of neighbouring chunks a request;
//   5. unpacks the work file into the output file, feeding the digest on the way.
// Every chunk is checked against the header's digest wherever it came from, so a corrupt seed or
// a wrong answer costs bandwidth only; the caller verifies the output like any download.
//
// Runs on the caller's thread, which drives `client` alone meanwhile. Not reentrant across
// threads for the same work file.
class ZchunkDelta
{
public:
    struct Job
    {
        std::string url;                  // the .zck file
        std::string headerSha256;         // hexadecimal
        boost::filesystem::path seed;     // an older .zck
        boost::filesystem::path work;     // the .zck being assembled; kept when stopped
        boost::filesystem::path output;   // the release file, replaced
    };

    enum Outcome
    {
        Assembled,  // the output file is written and digested
        Stopped,    // asked to stop, or the connection broke off while chunks came; resumable
        Unusable    // the delta cannot be used (Why says why); the output file is removed
    };

    // `shouldStop` is asked between reads; `progress` gets the fraction of the release assembled.
    ZchunkDelta(HttpClient& client, std::function<bool()> shouldStop, std::function<void(double)> progress);

    Outcome Run(const Job& job, CDigest& digest);

    const std::string& Why() const { return mWhy; }
    // Compressed bytes of the release: kept from an earlier attempt, copied from the seed,
    // and received from the network (header and multipart framing included).
    std::int64_t KeptBytes() const { return mKept; }
    std::int64_t SeedBytes() const { return mFromSeed; }
    std::int64_t NetworkBytes() const { return mFromNetwork; }
    std::int64_t OutputSize() const { return mOutputSize; }

    // Most ranges in one request, the largest header accepted, and the largest chunk unpacked.
    static constexpr int kMaxRanges = 64;
    static constexpr std::int64_t kMaxHeaderBytes = 64 * 1024 * 1024;
    static constexpr std::int64_t kMaxChunkBytes = 64 * 1024 * 1024;

private:
    struct Context;
    Outcome Fail(const std::string& why);
    bool FetchHeader(Context& context, const Job& job);
    Outcome FetchMissing(Context& context, const Job& job);
    bool Decompress(const Job& job, CDigest& digest);
    // Marks the chunks that failed their digest missing again, so that they are fetched.
    static bool ResetFailedChunks(Context& context);

    HttpClient& mClient;
    std::function<bool()> mShouldStop;
    std::function<void(double)> mProgress;
    std::string mWhy;
    std::int64_t mKept = 0;
    std::int64_t mFromSeed = 0;
    std::int64_t mFromNetwork = 0;
    std::int64_t mOutputSize = 0;
};

}  // namespace Toravex::UpdateManager
