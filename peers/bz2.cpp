/*
 * Compresses and decompresses bzip2 data with libbz2's streaming calls. Bz2Decompressor takes
 * input in pieces through feed and passes output to a sink as it appears, so the whole result need
 * not be held here. finish must follow the last piece, to flush what the library still holds and
 * to check that the stream was complete. Several bzip2 streams in a row read as one. After a
 * failure, feed and finish keep returning false.
 */
#include "peers/bz2.h"

#include <fmt/format.h>

#include <vector>

namespace zintar::peers {

// Each round moves the filled part of chunk to out, until the library reports the end of the
// stream. Empty input still gives a valid stream. A block size outside 1 to 9 makes the start
// fail, which returns nullopt.
std::optional<std::string> bz2Compress(std::string_view bytes, int blockSize100k) {
    bz_stream s{};
    if (BZ2_bzCompressInit(&s, blockSize100k, 0, 0) != BZ_OK) return std::nullopt;
    std::string out;
    std::vector<char> chunk(64 * 1024);
    s.next_in = const_cast<char*>(bytes.data());
    s.avail_in = static_cast<unsigned>(bytes.size());
    // Inputs are the service's own small files; larger ones go in slices.
    std::size_t offered = bytes.size();
    int rc = BZ_RUN_OK;
    for (;;) {
        if (s.avail_in == 0 && offered < bytes.size()) {
            std::size_t n = std::min<std::size_t>(bytes.size() - offered, 1u << 30);
            s.next_in = const_cast<char*>(bytes.data() + offered);
            s.avail_in = static_cast<unsigned>(n);
            offered += n;
        }
        s.next_out = chunk.data();
        s.avail_out = static_cast<unsigned>(chunk.size());
        rc = BZ2_bzCompress(&s, offered < bytes.size() ? BZ_RUN : BZ_FINISH);
        out.append(chunk.data(), chunk.size() - s.avail_out);
        if (rc == BZ_STREAM_END) break;
        if (rc != BZ_RUN_OK && rc != BZ_FINISH_OK) {
            BZ2_bzCompressEnd(&s);
            return std::nullopt;
        }
    }
    BZ2_bzCompressEnd(&s);
    return out;
}

Bz2Decompressor::Bz2Decompressor(Sink sink, std::uint64_t maxOutput)
    : sink_(std::move(sink)), maxOutput_(maxOutput) {}

Bz2Decompressor::~Bz2Decompressor() {
    if (open_) BZ2_bzDecompressEnd(&stream_);
}

bool Bz2Decompressor::begin() {
    stream_ = bz_stream{};
    if (BZ2_bzDecompressInit(&stream_, 0, 0) != BZ_OK) return fail("bzip2: cannot start");
    open_ = true;
    // Cleared for each new stream, so that finish refuses a further stream that began but did not
    // end.
    atStreamEnd_ = false;
    return true;
}

bool Bz2Decompressor::fail(std::string message) {
    failed_ = true;
    if (error_.empty()) error_ = std::move(message);
    return false;
}

bool Bz2Decompressor::feed(const char* data, std::size_t size) {
    if (failed_) return false;
    char out[64 * 1024];
    while (size > 0) {
        if (!open_ && !begin()) return false;
        std::size_t n = std::min<std::size_t>(size, 1u << 20);
        stream_.next_in = const_cast<char*>(data);
        stream_.avail_in = static_cast<unsigned>(n);
        // The loop ends once the library has taken the input, though it may still hold output; the
        // next feed or finish collects that.
        while (stream_.avail_in > 0) {
            stream_.next_out = out;
            stream_.avail_out = sizeof out;
            int rc = BZ2_bzDecompress(&stream_);
            std::size_t produced = sizeof out - stream_.avail_out;
            if (rc != BZ_OK && rc != BZ_STREAM_END) {
                if (totalIn_ == 0 && totalOut_ == 0 && rc == BZ_DATA_ERROR_MAGIC)
                    return fail("not bzip2 data");
                if (rc == BZ_DATA_ERROR_MAGIC)
                    return fail(fmt::format(
                        "unexpected bytes after the bzip2 data (input offset {})", totalIn_));
                return fail(fmt::format("bzip2 data corrupt (error {})", rc));
            }
            // Output goes out before the end of the stream is handled, because the call that
            // reports the end can also produce bytes.
            if (!deliver(out, produced)) return false;
            if (rc == BZ_STREAM_END) {
                endStream();
                break;  // a further stream may follow in the remaining input
            }
            if (produced == 0 && stream_.avail_in == 0) break;
        }
        // Only the bytes taken count. If a stream ends after 300 of 1000 bytes, data moves on by
        // 300 and the other 700 open a new stream.
        std::size_t used = n - stream_.avail_in;
        totalIn_ += used;
        data += used;
        size -= used;
    }
    return true;
}

// The limit is tested before the sink sees the piece, so no more than maxOutput_ bytes reach it. A
// refusal by the sink sets no error text; sinkStopped_ records it instead, and the reason lies
// with the sink.
bool Bz2Decompressor::deliver(const char* out, std::size_t produced) {
    if (produced == 0) return true;
    totalOut_ += produced;
    if (totalOut_ > maxOutput_)
        return fail(fmt::format("batch larger than {} bytes when decompressed", maxOutput_));
    if (!sink_(out, produced)) {
        sinkStopped_ = true;
        failed_ = true;
        return false;
    }
    return true;
}

void Bz2Decompressor::endStream() {
    BZ2_bzDecompressEnd(&stream_);
    open_ = false;
    atStreamEnd_ = true;
}

bool Bz2Decompressor::finish() {
    if (failed_) return false;
    // Drain what the library still holds for a stream whose input is all in.
    if (open_) {
        char out[64 * 1024];
        for (;;) {
            stream_.next_in = nullptr;
            stream_.avail_in = 0;
            stream_.next_out = out;
            stream_.avail_out = sizeof out;
            int rc = BZ2_bzDecompress(&stream_);
            std::size_t produced = sizeof out - stream_.avail_out;
            if (rc != BZ_OK && rc != BZ_STREAM_END)
                return fail(fmt::format("bzip2 data corrupt (error {})", rc));
            if (!deliver(out, produced)) return false;
            if (rc == BZ_STREAM_END) {
                endStream();
                break;
            }
            // No output and no end means the library wants input that will not come. The stream is
            // still open then, and the check below reports it as cut off.
            if (produced == 0) break;
        }
    }
    if (totalIn_ == 0) return fail("empty bzip2 data");
    if (!atStreamEnd_ || open_) return fail("bzip2 data ends before its stream does");
    return true;
}

std::optional<std::string> bz2Decompress(std::string_view bytes, std::uint64_t maxOutput,
                                         std::string* error) {
    std::string out;
    Bz2Decompressor d(
        [&](const char* p, std::size_t n) {
            out.append(p, n);
            return true;
        },
        maxOutput);
    if (!d.feed(bytes.data(), bytes.size()) || !d.finish()) {
        if (error) *error = d.error();
        return std::nullopt;
    }
    return out;
}

}  // namespace zintar::peers
