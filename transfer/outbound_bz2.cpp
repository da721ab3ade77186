/*
 * Compresses and decompresses bzip2 files through fixed 64 KiB buffers, so no file is held whole
 * in memory. Both directions take their input from refillInput, which hands bzlib a new chunk once
 * the last one is used up. Compression goes straight from one descriptor to the other and ends in
 * closeFiles; decompression is pulled through Bzip2FileReader, which keeps its place between calls
 * in State. bzip2DecompressFile is a loop over that reader with a limit on the output. When a step
 * fails after the target was opened, the target is removed and the first reason is the one
 * reported.
 */
#include "transfer/outbound_bz2.h"

#include <bzlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/fd_io.h"

namespace zintar {

namespace {
constexpr std::size_t kChunk = 1 << 16;

// Gives the stream the next chunk of `in` once it has taken all it had. False with the
// reason on a read error.
bool refillInput(int in, std::vector<char>& buf, bz_stream& bz, bool& atEnd,
                 const std::string& from, std::string& why) {
    // bzlib advances next_in through this buffer, so it must not be overwritten while avail_in is
    // above 0.
    if (bz.avail_in != 0 || atEnd) return true;
    for (;;) {
        ssize_t r = ::read(in, buf.data(), buf.size());
        if (r < 0) {
            if (errno == EINTR) continue;
            // Building the message may change errno, so it is kept first.
            const int e = errno;
            why = "cannot read " + from + ": " + std::strerror(e);
            errno = e;  // for the caller that tells a read fault from bad data
            return false;
        }
        atEnd = r == 0;
        bz.next_in = buf.data();
        bz.avail_in = static_cast<unsigned>(r);
        return true;
    }
}

// Closes both files (syncing `to` first when asked); after a failure, or when the close
// fails, the partial `to` is removed and `why` reported.
bool closeFiles(int in, int out, const std::string& to, bool sync, bool ok, std::string why,
                std::string* error) {
    ::close(in);
    if (ok && sync && ::fsync(out) != 0) {
        why = "cannot sync " + to + ": " + std::strerror(errno);
        ok = false;
    }
    // The call stands before `ok` in the condition so that the descriptor is closed after a
    // failure too.
    if (::close(out) != 0 && ok) {
        why = "cannot close " + to + ": " + std::strerror(errno);
        ok = false;
    }
    if (!ok) {
        ::unlink(to.c_str());
        if (error) *error = std::move(why);
        return false;
    }
    return true;
}
}  // namespace

bool bzip2CompressFile(const std::string& from, const std::string& to, std::string* error) {
    auto fail = [&](std::string why) {
        if (error) *error = std::move(why);
        return false;
    };
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return fail("cannot open " + from + ": " + std::strerror(errno));
    struct stat st {};
    // Checked on the open descriptor, so the answer holds for the very file that is read below.
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        return fail(from + " is not a regular file");
    }
    // An existing `to` is emptied here and removed if a later step fails, so a caller that must
    // keep an old file has to pass another name.
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
        int e = errno;
        ::close(in);
        return fail("cannot create " + to + ": " + std::strerror(e));
    }

    bz_stream bz{};
    std::string why;
    bool ok = BZ2_bzCompressInit(&bz, 9, 0, 0) == BZ_OK;
    if (!ok) why = "bzip2 could not start";
    std::vector<char> inBuf(kChunk), outBuf(kChunk);
    bool atEnd = false;
    while (ok) {
        if (!refillInput(in, inBuf, bz, atEnd, from, why)) {
            ok = false;
            break;
        }
        bz.next_out = outBuf.data();
        bz.avail_out = static_cast<unsigned>(outBuf.size());
        // Once BZ_FINISH is in use no more input may be added, and refillInput sees to that by
        // doing nothing after atEnd. An empty file goes to BZ_FINISH in the first round and still
        // yields a valid stream.
        int rc = BZ2_bzCompress(&bz, atEnd ? BZ_FINISH : BZ_RUN);
        if (rc != BZ_RUN_OK && rc != BZ_FINISH_OK && rc != BZ_STREAM_END) {
            why = "bzip2 error " + std::to_string(rc);
            ok = false;
            break;
        }
        // Often 0: at block size 9 bzlib gathers up to 900,000 bytes before it gives anything out.
        std::size_t produced = outBuf.size() - bz.avail_out;
        if (!writeAll(out, outBuf.data(), produced)) {
            why = "cannot write " + to + ": " + std::strerror(errno);
            ok = false;
            break;
        }
        if (rc == BZ_STREAM_END) break;
    }
    BZ2_bzCompressEnd(&bz);
    return closeFiles(in, out, to, true, ok, std::move(why), error);
}

struct Bzip2FileReader::State {
    std::string path;
    int in = -1;
    bz_stream bz{};
    bool streamOpen = false;  // a stream is being decoded
    bool atEnd = false;       // the file has no more bytes
    bool done = false;        // the end was reached cleanly
    bool failed = false;
    int readErrno = 0;
    std::string error;
    std::vector<char> inBuf = std::vector<char>(kChunk);

    // Makes the fault permanent: read() returns -1 from then on. The -1 returned here lets read()
    // fail and return in one statement.
    long fail(std::string why, int err = 0) {
        failed = true;
        readErrno = err;
        error = std::move(why);
        return -1;
    }
};

Bzip2FileReader::Bzip2FileReader(const std::string& path) : s_(std::make_unique<State>()) {
    s_->path = path;
    s_->in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (s_->in < 0) {
        s_->fail("cannot open " + path + ": " + std::strerror(errno), errno);
        return;
    }
    // The first stream is there from the start: an empty file is no bzip2 file.
    if (BZ2_bzDecompressInit(&s_->bz, 0, 0) != BZ_OK) {
        s_->fail("bzip2 could not start");
        return;
    }
    s_->streamOpen = true;
}

Bzip2FileReader::~Bzip2FileReader() {
    if (s_->streamOpen) BZ2_bzDecompressEnd(&s_->bz);
    if (s_->in >= 0) ::close(s_->in);
}

bool Bzip2FileReader::isOpen() const {
    return s_->in >= 0;
}

const std::string& Bzip2FileReader::error() const {
    return s_->error;
}

int Bzip2FileReader::readError() const {
    return s_->readErrno;
}

// Returns as soon as some bytes are out, so a result below `n` does not mean the end; the loop
// goes round again only while nothing has been produced.
long Bzip2FileReader::read(char* out, std::size_t n) {
    State& s = *s_;
    if (s.failed) return -1;
    if (s.done || n == 0) return 0;
    for (;;) {
        std::string why;
        if (!refillInput(s.in, s.inBuf, s.bz, s.atEnd, s.path, why)) return s.fail(why, errno);
        if (!s.streamOpen) {
            // Streams written one after another (as parallel compressors do) are one file.
            if (s.bz.avail_in == 0) {
                if (!s.atEnd) continue;
                s.done = true;  // the file ends where a stream ended
                return 0;
            }
            // The chunk that held the end of the last stream may already hold the start of the
            // next one. Its position is saved because the reset wipes the struct.
            char* next = s.bz.next_in;
            unsigned avail = s.bz.avail_in;
            s.bz = bz_stream{};
            if (BZ2_bzDecompressInit(&s.bz, 0, 0) != BZ_OK) return s.fail("bzip2 could not start");
            s.streamOpen = true;
            s.bz.next_in = next;
            s.bz.avail_in = avail;
        }
        s.bz.next_out = out;
        // Capped at 2^30 so that a larger `n` fits bzlib's unsigned count.
        s.bz.avail_out = static_cast<unsigned>(std::min<std::size_t>(n, 1u << 30));
        const unsigned room = s.bz.avail_out;
        int rc = BZ2_bzDecompress(&s.bz);
        if (rc != BZ_OK && rc != BZ_STREAM_END) return s.fail("bzip2 error " + std::to_string(rc));
        const std::size_t produced = room - s.bz.avail_out;
        if (rc == BZ_STREAM_END) {
            BZ2_bzDecompressEnd(&s.bz);
            s.streamOpen = false;
        } else if (s.atEnd && s.bz.avail_in == 0 && produced == 0) {
            // With the input used up and nothing more coming out, the decoder cannot get further;
            // without this exit the loop would not end.
            return s.fail(s.path + " ends inside the bzip2 stream");
        }
        if (produced > 0) return static_cast<long>(produced);
    }
}

bool bzip2DecompressFile(const std::string& from, const std::string& to,
                         unsigned long long maxOutput, std::string* error) {
    auto fail = [&](std::string why) {
        if (error) *error = std::move(why);
        return false;
    };
    Bzip2FileReader reader(from);
    if (!reader.isOpen()) return fail(reader.error());
    // O_EXCL makes an existing `to` an error, and that file is left as it is.
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) return fail("cannot create " + to + ": " + std::strerror(errno));
    std::string why;
    bool ok = true;
    std::vector<char> buf(kChunk);
    unsigned long long total = 0;
    for (;;) {
        long got = reader.read(buf.data(), buf.size());
        if (got < 0) {
            why = reader.error();
            ok = false;
            break;
        }
        if (got == 0) break;
        total += static_cast<unsigned long long>(got);
        // Tested before the write, so at most maxOutput bytes reach the disk: with a limit of
        // 100000 and full chunks, 65536 bytes are written and the second chunk, making 131072,
        // ends the loop.
        if (total > maxOutput) {
            why = "decompressed batch too large";
            ok = false;
            break;
        }
        if (!writeAll(out, buf.data(), static_cast<std::size_t>(got))) {
            why = "cannot write " + to + ": " + std::strerror(errno);
            ok = false;
            break;
        }
    }
    if (::close(out) != 0 && ok) {
        why = "cannot close " + to + ": " + std::strerror(errno);
        ok = false;
    }
    if (!ok) {
        ::unlink(to.c_str());
        return fail(std::move(why));
    }
    return true;
}

}  // namespace zintar
