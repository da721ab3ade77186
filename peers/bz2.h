#pragma once
// bzip2 helpers of the test peers: whole-buffer compression for the small
// files the service sends, and a streaming decompressor for what it receives.
#include <bzlib.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zintar::peers {

// Compresses bytes into one bzip2 stream; nullopt on a library failure.
std::optional<std::string> bz2Compress(std::string_view bytes, int blockSize100k = 9);

// Decompresses bzip2 data fed in pieces and hands the output to a sink in
// pieces of at most 64 KiB. Concatenated streams are accepted (as bzip2(1)
// does); anything else after a stream is an error. The sink returns false to
// stop (its reason is then the caller's). The output is bounded.
class Bz2Decompressor {
  public:
    using Sink = std::function<bool(const char* data, std::size_t size)>;
    Bz2Decompressor(Sink sink, std::uint64_t maxOutput);
    ~Bz2Decompressor();
    Bz2Decompressor(const Bz2Decompressor&) = delete;
    Bz2Decompressor& operator=(const Bz2Decompressor&) = delete;

    bool feed(const char* data, std::size_t size);
    // True when the input ended exactly at the end of a stream.
    bool finish();
    const std::string& error() const { return error_; }
    bool sinkStopped() const { return sinkStopped_; }
    std::uint64_t totalOut() const { return totalOut_; }

  private:
    bool begin();
    bool fail(std::string message);
    // Hands decompressed bytes to the sink within the output bound.
    bool deliver(const char* out, std::size_t produced);
    void endStream();

    Sink sink_;
    std::uint64_t maxOutput_;
    std::uint64_t totalOut_ = 0;
    std::uint64_t totalIn_ = 0;
    bz_stream stream_{};
    bool open_ = false;
    bool atStreamEnd_ = false;
    bool failed_ = false;
    bool sinkStopped_ = false;
    std::string error_;
};

// Whole-buffer decompression with a bound; nullopt (and the reason) on failure.
std::optional<std::string> bz2Decompress(std::string_view bytes, std::uint64_t maxOutput,
                                         std::string* error = nullptr);

}  // namespace zintar::peers
