/*
 * Builds a release file from its zchunk form, fetching as little as possible over the network. Run
 * opens the seed, a zchunk file kept from an earlier download, and a work file. FetchHeader then
 * fetches the release's header by byte ranges and checks it against the digest the release names.
 * Run next finds chunks left by an interrupted attempt and copies matching ones from the seed.
 * FetchMissing asks the server for the rest by ranges, with libzck checking each chunk's digest as
 * it is written. Decompress unpacks the chunks frame by frame into the output while feeding the
 * caller's digest. Compress makes seeds from whole downloads with a fixed compression level.
 */
#include "download/ZchunkDelta.h"

#include "DigestingStreamBuf.h"

#include "basictools/CDigest.h"
#include "basictools/logger/CLog.h"
#include "download/HttpClient.h"

#include <boost/filesystem/operations.hpp>
extern "C" {
#include <zck.h>
}
#include <zstd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace fs = boost::filesystem;

namespace Toravex::UpdateManager {

namespace {

// Fixed rather than the library's default: a seed made from a whole download must hold the
// same compressed chunks as the published file.
constexpr int kZstdLevel = 3;
// Rounds without a chunk gained before the server's answers count as useless.
constexpr int kIdleRounds = 3;

// libzck copies seed chunks through a buffer shared by the whole process.
std::mutex sCopyMutex;

void ForwardLibraryLog(const char* /*function*/, zck_log_type /*type*/, const char* format, va_list args)
{
    // Longer messages are cut at 511 characters; the function name and type that libzck passes are
    // ignored.
    char text[512];
    std::vsnprintf(text, sizeof(text), format, args);
    Log().buildLog("download", eLogDebug, "zchunk: ", text);
}

void SetUpLibrary()
{
    // call_once sets the log level and callback just once per process, whichever of Compress or
    // the ZchunkDelta constructor runs first.
    static std::once_flag once;
    std::call_once(once, [] {
        zck_set_log_level(ZCK_LOG_WARNING);
        zck_set_log_callback(ForwardLibraryLog);
    });
}

struct ContextDeleter
{
    // zck_free takes the pointer's address, hence the wrapper that lets ContextPtr free the
    // context on every return path.
    void operator()(zckCtx* context) const { zck_free(&context); }
};
using ContextPtr = std::unique_ptr<zckCtx, ContextDeleter>;

struct DownloadDeleter
{
    void operator()(zckDL* download) const { zck_dl_free(&download); }
};

// libzck leaves its descriptors open.
class Descriptor
{
public:
    explicit Descriptor(int fd) : mFd(fd) {}
    ~Descriptor()
    {
        // A negative value is a failed open and is never closed.
        if (mFd >= 0)
            ::close(mFd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return mFd; }

private:
    int mFd;
};

std::string ErrorOf(zckCtx* context)
{
    // Trailing whitespace such as a final newline is trimmed so the text fits mid-sentence into
    // the reasons built around it. A null or blank error gives a generic text.
    std::string text = zck_get_error(context) ? zck_get_error(context) : "";
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    return text.empty() ? "unknown zchunk error" : text;
}

std::string TakeString(char* text)
{
    // Takes ownership of a heap string from libzck and frees it; null yields an empty string.
    std::string copy = text ? text : "";
    std::free(text);
    return copy;
}

// Compressed bytes of the chunks that hold their data.
std::int64_t ValidBytes(zckCtx* context)
{
    std::int64_t bytes = 0;
    for (zckChunk* chunk = zck_get_first_chunk(context); chunk; chunk = zck_get_next_chunk(chunk))
        if (zck_get_chunk_valid(chunk) == 1)
            bytes += zck_get_chunk_comp_size(chunk);
    return bytes;
}

// Detaches the range from the download and frees it.
void DropRange(zckDL* download, zckRange*& range)
{
    // Detaching before freeing keeps the download from holding a pointer to the freed range.
    const bool detached = zck_dl_set_range(download, nullptr);
    static_cast<void>(detached);  // fails only for a null download
    zck_range_free(&range);
}

bool WriteAt(int fd, const std::string& bytes, std::int64_t offset)
{
    // pwrite leaves the descriptor's position untouched; a short write counts as failure.
    return ::pwrite(fd, bytes.data(), bytes.size(), offset) == static_cast<ssize_t>(bytes.size());
}

// Hands a response body to libzck, which finds the chunks in it and writes each one, once its
// digest matched, into the work file.
class ChunkSink : public std::streambuf
{
public:
    explicit ChunkSink(zckDL* download) : mDownload(download) {}
    std::int64_t Taken() const { return mTaken; }

protected:
    std::streamsize xsputn(const char* data, std::streamsize count) override
    {
        if (count <= 0)
            return 0;
        const auto size = static_cast<std::size_t>(count);
        // Returning 0 for a short take makes the ostream set badbit, which FetchMissing sees as
        // !out and reports with libzck's error.
        if (zck_write_chunk_cb(const_cast<char*>(data), 1, size, mDownload) != size)
            return 0;
        mTaken += count;
        return count;
    }
    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        const char byte = traits_type::to_char_type(c);
        return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
    }

private:
    zckDL* mDownload;
    std::int64_t mTaken = 0;
};

// Restores the client's ordinary requests, whatever way the delta ends.
class RangeScope
{
public:
    explicit RangeScope(HttpClient& client) : mClient(client) {}
    // Clearing the ranges means a later Setup on the same client asks for the whole resource
    // again, or resumes from its start offset.
    ~RangeScope() { mClient.WithRanges(""); }
    RangeScope(const RangeScope&) = delete;
    RangeScope& operator=(const RangeScope&) = delete;

private:
    HttpClient& mClient;
};

}  // namespace

std::string Zchunk::Compress(const fs::path& source, const fs::path& target)
{
    SetUpLibrary();
    // The file is written under ".part" and renamed only after zck_close has succeeded. Any
    // exception before that leaves target as it was.
    const fs::path temporary = target.string() + ".part";
    std::ifstream in(source.string(), std::ios::binary);
    Descriptor out(::open(temporary.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!in || out.Get() < 0)
        throw std::runtime_error("cannot open " + source.string() + " or " + temporary.string());
    ContextPtr context(zck_create());
    // SHA-256 as the full hash matches what FetchHeader requires of a release, and the fixed level
    // keeps a seed's compressed chunks equal to the published ones.
    if (!context || !zck_init_write(context.get(), out.Get()) ||
        !zck_set_ioption(context.get(), ZCK_HASH_FULL_TYPE, ZCK_HASH_SHA256) ||
        !zck_set_ioption(context.get(), ZCK_ZSTD_COMP_LEVEL, kZstdLevel))
        throw std::runtime_error("cannot start " + temporary.string() + ": " + ErrorOf(context.get()));
    std::vector<char> buffer(1 << 20);
    // Reads go in 1 MiB blocks. The last, short read sets eof and ends the loop, and gcount still
    // hands over its bytes.
    while (in)
    {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto count = static_cast<std::size_t>(in.gcount());
        if (count > 0 && zck_write(context.get(), buffer.data(), count) != static_cast<ssize_t>(count))
            throw std::runtime_error("cannot compress " + source.string() + ": " + ErrorOf(context.get()));
    }
    // bad() separates a read error from the normal end of input; zck_close finishes the file,
    // header included.
    if (in.bad() || !zck_close(context.get()))
        throw std::runtime_error("cannot write " + temporary.string() + ": " + ErrorOf(context.get()));
    // This header digest is the kind of value FetchHeader compares with the release's, taken while
    // the context is still alive.
    const std::string digest = TakeString(zck_get_header_digest(context.get()));
    fs::rename(temporary, target);
    return digest;
}

struct ZchunkDelta::Context
{
    ContextPtr target{zck_create()};
    std::unique_ptr<zckDL, DownloadDeleter> download;
    // The work file's descriptor; the Descriptor in Run owns it, not this struct.
    int fd = -1;
    std::int64_t dataLength = 0;
    std::int64_t assembled = 0;  // compressed bytes in place
    bool examined = false;       // every chunk of the work file was checked against its digest
};

// Until the work file was examined, libzck also counts its empty dictionary chunk as failed,
// and would ask for it as an empty range: the file is examined first in that case.
bool ZchunkDelta::ResetFailedChunks(Context& context)
{
    zckCtx* target = context.target.get();
    bool failed = false;
    // The loop starts at the second chunk, skipping the dictionary chunk, and stops at the first
    // chunk marked failed.
    for (zckChunk* chunk = zck_get_next_chunk(zck_get_first_chunk(target)); chunk && !failed;
         chunk = zck_get_next_chunk(chunk))
        failed = zck_get_chunk_valid(chunk) == -1;
    if (!failed)
        return true;
    // False only when the work file could not be examined. An examined file goes straight to the
    // reset, and the failed chunks become missing again.
    if (!context.examined && zck_find_valid_chunks(target) == 0)
        return false;
    context.examined = true;
    zck_reset_failed_chunks(target);
    return true;
}

ZchunkDelta::ZchunkDelta(HttpClient& client, std::function<bool()> shouldStop, std::function<void(double)> progress)
    : mClient(client), mShouldStop(std::move(shouldStop)), mProgress(std::move(progress))
{
    SetUpLibrary();
}

ZchunkDelta::Outcome ZchunkDelta::Fail(const std::string& why)
{
    mWhy = why;
    return Unusable;
}

ZchunkDelta::Outcome ZchunkDelta::Run(const Job& job, CDigest& digest)
{
    // Every count is reset so that one ZchunkDelta can run more than once.
    mWhy.clear();
    mKept = mFromSeed = mFromNetwork = mOutputSize = 0;
    RangeScope ranges(mClient);

    Descriptor seedFd(::open(job.seed.c_str(), O_RDONLY | O_CLOEXEC));
    ContextPtr seed(zck_create());
    if (seedFd.Get() < 0 || !seed || !zck_init_read(seed.get(), seedFd.Get()))
        return Fail("the seed " + job.seed.string() + " cannot be read: " +
                    (seedFd.Get() < 0 ? std::strerror(errno) : ErrorOf(seed.get())));

    // O_CREAT without O_TRUNC keeps an earlier attempt's bytes. keptLength is their size, or 0
    // when fstat fails.
    Descriptor workFd(::open(job.work.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    struct stat workStatus{};
    const std::int64_t keptLength = workFd.Get() >= 0 && ::fstat(workFd.Get(), &workStatus) == 0 ? workStatus.st_size : 0;
    Context context;
    context.fd = workFd.Get();
    if (context.fd < 0 || !context.target || !zck_init_adv_read(context.target.get(), context.fd))
        return Fail("cannot open " + job.work.string());
    context.download.reset(zck_dl_init(context.target.get()));
    // FetchHeader always sets mWhy when it fails, so mWhy is empty only when zck_dl_init gave no
    // download.
    if (!context.download || !FetchHeader(context, job))
        return mWhy.empty() ? Fail("cannot fetch the header") : Unusable;

    zckCtx* target = context.target.get();
    context.dataLength = zck_get_data_length(target);
    // Chunks that an interrupted attempt fetched are still in the work file: found by their
    // digests, before the file is made whole. A work file that held no more than this header
    // has none, and is not read through.
    context.examined = keptLength > zck_get_header_length(target);
    // ftruncate sets the work file to the full zchunk length, growing or cutting it, so every
    // chunk has its place at its own offset.
    if ((context.examined && zck_find_valid_chunks(target) == 0) || ::ftruncate(context.fd, zck_get_length(target)) != 0)
        return Fail("cannot examine " + job.work.string() + ": " + ErrorOf(target));
    // mKept counts only chunks found before the seed copy, so the difference after the copy is
    // what the seed gave.
    mKept = ValidBytes(target);
    {
        // The lock serialises zck_copy_chunks across ZchunkDelta instances, because the copy
        // buffer is shared process-wide.
        std::lock_guard<std::mutex> lock(sCopyMutex);
        if (!zck_copy_chunks(seed.get(), target))
            return Fail("cannot copy from the seed: " + ErrorOf(target));
    }
    context.assembled = ValidBytes(target);
    mFromSeed = context.assembled - mKept;
    if (!ResetFailedChunks(context))  // a seed chunk that did not match its digest is fetched
        return Fail("cannot examine " + job.work.string() + ": " + ErrorOf(target));
    Log().buildLog("download", eLogDebug, "Delta download: header checked, ", mKept, " bytes kept, ", mFromSeed,
                   " bytes copied from the seed");
    // A zero data length would divide by zero, so no fraction is reported then.
    if (context.dataLength > 0)
        mProgress(static_cast<double>(context.assembled) / static_cast<double>(context.dataLength));

    const Outcome fetched = FetchMissing(context, job);
    // Stopped and Unusable are returned as they stand; the work file stays for the next Run to
    // resume from.
    if (fetched != Assembled)
        return fetched;
    Log().buildLog("download", eLogDebug, "Delta download: every chunk is in place; unpacking");
    if (!Decompress(job, digest))
    {
        boost::system::error_code ignored;
        fs::remove(job.output, ignored);
        fs::remove(job.work, ignored);  // its chunks matched their digests, yet it does not unpack
        return Unusable;
    }
    // Progress reaches 1.0 only after the output is unpacked and its digest finished.
    mProgress(1.0);
    return Assembled;
}

bool ZchunkDelta::FetchHeader(Context& context, const Job& job)
{
    zckCtx* target = context.target.get();
    // One range of the .zck into the work file at its own offset.
    const auto fetch = [&](std::int64_t first, std::int64_t last) {
        std::ostringstream body;
        // Each range is kept in memory and then written at its own offset in the work file.
        mClient.WithRanges(std::to_string(first) + "-" + std::to_string(last)).Setup(job.url);
        // Only a 206 that starts at exactly `first` is taken. A 200 carrying the whole file is
        // refused before any of its body is read.
        if (!mClient.HasSetupSucceeded() || mClient.GetResponseStatus() != 206 || mClient.GetStart() != first)
        {
            mWhy = "the server did not answer the range " + std::to_string(first) + "-" + std::to_string(last) +
                   " of " + HttpClient::WithoutPassword(job.url) + " (status " +
                   std::to_string(mClient.GetResponseStatus()) + ")";
            return false;
        }
        while (mClient.HasBytesToRead())
            mClient.Read(body);
        const std::string bytes = body.str();
        mFromNetwork += static_cast<std::int64_t>(bytes.size());
        // More bytes than the range holds, an empty body or a transfer that did not finish rejects
        // the header.
        if (mClient.GetResult() != HttpClient::Finished || bytes.empty() ||
            static_cast<std::int64_t>(bytes.size()) > last - first + 1 || !WriteAt(context.fd, bytes, first))
        {
            mWhy = "the header of " + HttpClient::WithoutPassword(job.url) + " did not arrive whole";
            return false;
        }
        return true;
    };

    const std::int64_t lead = zck_get_min_download_size();
    // The descriptor is put back at 0 because WriteAt never moves it, and the lead is read from
    // there.
    if (!fetch(0, lead - 1) || ::lseek(context.fd, 0, SEEK_SET) != 0 || !zck_read_lead(target))
    {
        if (mWhy.empty())
            mWhy = "the header is not a zchunk header: " + ErrorOf(target);
        return false;
    }
    // Only the header the maker signed is used: its digest is in the lead, and libzck checks the
    // rest of the header against it.
    const std::string digest = TakeString(zck_get_header_digest(target));
    // Only SHA-256 is accepted, so the digest is comparable with the release's hex string.
    if (zck_get_full_hash_type(target) != ZCK_HASH_SHA256 || digest != job.headerSha256)
    {
        mWhy = "the header's digest " + digest + " is not the release's " + job.headerSha256;
        return false;
    }
    const std::int64_t headerLength = zck_get_header_length(target);
    // The length is bounded before it decides how much more to fetch. A corrupt lead cannot ask
    // for an unbounded range.
    if (headerLength <= 0 || headerLength > kMaxHeaderBytes)
    {
        mWhy = "the header's length " + std::to_string(headerLength) + " is out of bounds";
        return false;
    }
    // The rest is fetched only when the header outruns the lead. For example, with a lead of L
    // bytes and a 5000-byte header, the range L-4999 is fetched.
    if (headerLength > lead && !fetch(lead, headerLength - 1))
        return false;
    // The header proper starts right after the lead, so the descriptor is placed there before
    // libzck reads and checks it.
    if (::lseek(context.fd, zck_get_lead_length(target), SEEK_SET) < 0 || !zck_read_header(target))
    {
        mWhy = "the header does not match its digest: " + ErrorOf(target);
        return false;
    }
    return true;
}

ZchunkDelta::Outcome ZchunkDelta::FetchMissing(Context& context, const Job& job)
{
    zckCtx* target = context.target.get();
    zckDL* download = context.download.get();
    // Several ranges a request are tried first. A server found not to honour them switches the
    // loop to one run of chunks a request for the rest of this Run.
    bool manyRanges = true;
    int idleRounds = 0;
    // Each round asks for missing chunks and writes what arrives. The loop ends when none are
    // missing, on a stop, or on a refusal.
    while (zck_missing_chunks(target) > 0)
    {
        if (mShouldStop())
        {
            mWhy = "stopped";
            return Stopped;
        }
        const int missingBefore = zck_missing_chunks(target);
        // With two, the range holds the first run of neighbouring missing chunks whole.
        zckRange* range = zck_get_missing_range(target, manyRanges ? kMaxRanges : 2);
        if (!range)
            return Fail("cannot list the missing chunks: " + ErrorOf(target));
        const int rangeCount = zck_get_range_count(range);
        // The range text is comma-separated, as in "100-199,300-399". With one range a request
        // only "100-199" is kept.
        std::string wanted = TakeString(zck_get_range_char(target, range));
        if (!manyRanges)
            wanted = wanted.substr(0, wanted.find(','));
        zck_dl_reset(download);
        if (!zck_dl_set_range(download, range))
        {
            zck_range_free(&range);
            return Fail("cannot prepare the chunk download: " + ErrorOf(target));
        }
        // The first byte asked, 100 in that example, is what a single-part answer must start from.
        const std::int64_t firstByte = std::stoll(wanted.substr(0, wanted.find('-')));

        mClient.WithRanges(wanted).Setup(job.url);
        const int status = mClient.GetResponseStatus();
        const bool multipart = mClient.GetContentType().rfind("multipart/byteranges", 0) == 0;
        std::string refusal;
        bool readBody = false;
        if (!mClient.HasSetupSucceeded())
        {
            // A lost connection counts as Stopped, not Unusable, so the caller keeps the work file
            // instead of falling back to the whole file.
            if (mClient.GetResult() == HttpClient::ConnectionFailed)
            {
                DropRange(download, range);
                mWhy = "no connection to " + HttpClient::WithoutPassword(job.url);
                return Stopped;
            }
            refusal = "the server refused the chunks (status " + std::to_string(status) + ")";
        }
        else if (status != 206)
        {
            // The whole file, unasked: not read.
            if (manyRanges && rangeCount > 1)
            {
                Log().buildLog("download", eLogInfo, "The server answers several ranges with the whole file; "
                                                     "asking for one range a request");
                manyRanges = false;
            }
            else
                refusal = "the server does not answer range requests";
        }
        else if (multipart)
        {
            // libzck is given the multipart Content-Type, boundary included, so it can split the
            // body into its parts.
            std::string header = "Content-Type: " + mClient.GetContentType() + "\r\n";
            zck_header_cb(header.data(), 1, header.size(), download);
            readBody = true;
        }
        else if (mClient.GetStart() != firstByte)
            refusal = "the server answered from byte " + std::to_string(mClient.GetStart()) + " instead of " +
                      std::to_string(firstByte);
        else
        {
            // A single-part 206 to a multi-range request holds only the first range; it is still
            // read, and the rest follows in later rounds.
            if (manyRanges && rangeCount > 1)
            {
                Log().buildLog("download", eLogInfo, "The server answers several ranges with the first only; "
                                                     "asking for one range a request");
                manyRanges = false;
            }
            readBody = true;
        }

        Outcome outcome = Assembled;
        if (readBody)
        {
            ChunkSink sink(download);
            std::ostream out(&sink);
            const std::int64_t before = context.assembled;
            while (mClient.HasBytesToRead())
            {
                mClient.Read(out);
                // A failed take from libzck leaves the stream bad, so reading stops with libzck's
                // own error.
                if (!out)
                {
                    refusal = "cannot take the chunks: " + ErrorOf(target);
                    break;
                }
                if (context.dataLength > 0)
                    mProgress(std::min(1.0, static_cast<double>(before + sink.Taken()) /
                                                static_cast<double>(context.dataLength)));
                if (mShouldStop())
                {
                    mWhy = "stopped";
                    outcome = Stopped;
                    break;
                }
            }
            mFromNetwork += sink.Taken();
            // A transfer that ended short counts as Stopped, so chunks already written stay for
            // the next attempt.
            if (outcome == Assembled && refusal.empty() && mClient.GetResult() != HttpClient::Finished)
            {
                mWhy = "the connection broke off while chunks came";
                outcome = Stopped;
            }
        }
        // The range is detached and freed on every path after it was attached, including refusals
        // and stops.
        DropRange(download, range);
        if (!refusal.empty())
            return Fail(refusal);
        if (outcome != Assembled)
            return outcome;

        // A chunk that did not match its digest is asked for again, but not for ever.
        if (!ResetFailedChunks(context))
            return Fail("cannot examine " + job.work.string() + ": " + ErrorOf(target));
        // context.assembled is recounted from valid chunks, so chunks that failed their digest and
        // were reset do not count.
        context.assembled = ValidBytes(target);
        // A round that leaves as many chunks missing as before is idle. For example, three idle
        // rounds in a row end the delta as Unusable.
        if (zck_missing_chunks(target) < missingBefore)
            idleRounds = 0;
        else if (++idleRounds >= kIdleRounds)
            return Fail("the server's answers hold none of the missing chunks");
    }
    return Assembled;
}

bool ZchunkDelta::Decompress(const Job& job, CDigest& digest)
{
    Descriptor fd(::open(job.work.c_str(), O_RDONLY | O_CLOEXEC));
    ContextPtr source(zck_create());
    if (fd.Get() < 0 || !source || !zck_init_read(source.get(), fd.Get()))
    {
        mWhy = "cannot read " + job.work.string() + ": " + ErrorOf(source.get());
        return false;
    }
    // The first chunk holds the compression dictionary, which publish-release never makes.
    zckChunk* chunk = zck_get_first_chunk(source.get());
    // The first chunk must be empty, since an output built from dictionary-compressed chunks is
    // not unpacked here.
    if (!chunk || zck_get_chunk_size(chunk) != 0)
    {
        mWhy = job.work.string() + " uses a compression dictionary";
        return false;
    }
    std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> decoder(ZSTD_createDCtx(), ZSTD_freeDCtx);
    std::ofstream file(job.output.string(), std::ios::binary | std::ios::trunc);
    if (!decoder || !file)
    {
        mWhy = "cannot open " + job.output.string() + ": " + std::strerror(errno);
        return false;
    }
    {
        // Every chunk matched its digest when it was put in place, so the chunks are unpacked
        // as they are, one zstd frame each: libzck's reader would hash every byte twice more.
        // The output's own digests and the signature check cover the result.
        DigestingStreamBuf digesting(*file.rdbuf(), digest);
        std::ostream out(&digesting);
        std::vector<char> packed;
        std::vector<char> plain;
        // Unpacking starts after the dictionary chunk and goes in file order, so the output's
        // bytes come out in order.
        for (chunk = zck_get_next_chunk(chunk); chunk; chunk = zck_get_next_chunk(chunk))
        {
            const ssize_t packedSize = zck_get_chunk_comp_size(chunk);
            const ssize_t plainSize = zck_get_chunk_size(chunk);
            // Sizes are bounded before they size the buffers, so a header naming a huge chunk
            // cannot force a huge allocation.
            if (packedSize <= 0 || plainSize <= 0 || packedSize > kMaxChunkBytes || plainSize > kMaxChunkBytes)
            {
                mWhy = "a chunk of " + job.work.string() + " is out of bounds";
                return false;
            }
            packed.resize(static_cast<std::size_t>(packedSize));
            plain.resize(static_cast<std::size_t>(plainSize));
            // A short read of the compressed bytes yields 0. Since plainSize is positive, that
            // fails the size check below just as a zstd error does.
            const std::size_t unpacked =
                zck_get_chunk_comp_data(chunk, packed.data(), packed.size()) == packedSize
                    ? ZSTD_decompressDCtx(decoder.get(), plain.data(), plain.size(), packed.data(), packed.size())
                    : 0;
            if (ZSTD_isError(unpacked) || unpacked != plain.size())
            {
                mWhy = "cannot decompress chunk " + std::to_string(zck_get_chunk_number(chunk)) + " of " +
                       job.work.string();
                return false;
            }
            out.write(plain.data(), plainSize);
            mOutputSize += plainSize;
            if (!out)
            {
                mWhy = "cannot write " + job.output.string();
                return false;
            }
        }
        digesting.Finish();
    }
    // close flushes the file, so a write error in the last buffered bytes is still caught here.
    file.close();
    if (!file)
    {
        mWhy = "cannot write " + job.output.string();
        return false;
    }
    // The digest is finished only once every byte is written, and only on success, so a failed
    // unpack never yields finished digests.
    digest.Finish();
    return true;
}

}  // namespace Toravex::UpdateManager
