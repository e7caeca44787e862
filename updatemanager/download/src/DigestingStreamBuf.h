#pragma once

#include <cstddef>
#include <functional>
#include <streambuf>

namespace Toravex::UpdateManager {

// An output stream buffer that forwards every write to `target` (the download's file buffer) and
// hands the bytes that `target` took to `feed`, so the file is digested as it is written.
// Positions are the target's: tellp on a stream over it gives the file's write position.
class DigestingStreamBuf : public std::streambuf
{
public:
    using Feed = std::function<void(const char* data, std::size_t size)>;

    DigestingStreamBuf(std::streambuf& target, Feed feed) : mTarget(target), mFeed(std::move(feed)) {}

protected:
    std::streamsize xsputn(const char* data, std::streamsize size) override
    {
        const std::streamsize taken = mTarget.sputn(data, size);
        if (taken > 0)
            mFeed(data, static_cast<std::size_t>(taken));
        return taken;
    }

    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        const char byte = traits_type::to_char_type(c);
        return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
    }

    pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which) override
    {
        return mTarget.pubseekoff(offset, direction, which);
    }

    int sync() override { return mTarget.pubsync(); }

private:
    std::streambuf& mTarget;
    Feed mFeed;
};

}  // namespace Toravex::UpdateManager
