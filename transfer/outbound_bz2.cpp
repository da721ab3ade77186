#include "transfer/outbound_bz2.h"

#include <bzlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    if (bz.avail_in != 0 || atEnd) return true;
    for (;;) {
        ssize_t r = ::read(in, buf.data(), buf.size());
        if (r < 0) {
            if (errno == EINTR) continue;
            why = "cannot read " + from + ": " + std::strerror(errno);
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
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        return fail(from + " is not a regular file");
    }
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
        int rc = BZ2_bzCompress(&bz, atEnd ? BZ_FINISH : BZ_RUN);
        if (rc != BZ_RUN_OK && rc != BZ_FINISH_OK && rc != BZ_STREAM_END) {
            why = "bzip2 error " + std::to_string(rc);
            ok = false;
            break;
        }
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

bool bzip2DecompressFile(const std::string& from, const std::string& to,
                         unsigned long long maxOutput, std::string* error) {
    auto fail = [&](std::string why) {
        if (error) *error = std::move(why);
        return false;
    };
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return fail("cannot open " + from + ": " + std::strerror(errno));
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
        int e = errno;
        ::close(in);
        return fail("cannot create " + to + ": " + std::strerror(e));
    }
    bz_stream bz{};
    std::string why;
    bool ok = BZ2_bzDecompressInit(&bz, 0, 0) == BZ_OK;
    bool open = ok;
    if (!ok) why = "bzip2 could not start";
    std::vector<char> inBuf(kChunk), outBuf(kChunk);
    unsigned long long total = 0;
    bool atEnd = false;
    // Streams written one after another (as parallel compressors do) are one file to
    // bzip2 -d: every stream is read, up to the end of the file.
    while (ok) {
        if (!refillInput(in, inBuf, bz, atEnd, from, why)) {
            ok = false;
            break;
        }
        if (!open) {
            if (bz.avail_in == 0) {
                if (atEnd) break;  // the file ends where a stream ended
                continue;
            }
            char* next = bz.next_in;
            unsigned avail = bz.avail_in;
            bz = bz_stream{};
            if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK) {
                why = "bzip2 could not start";
                ok = false;
                break;
            }
            open = true;
            bz.next_in = next;
            bz.avail_in = avail;
        }
        bz.next_out = outBuf.data();
        bz.avail_out = static_cast<unsigned>(outBuf.size());
        int rc = BZ2_bzDecompress(&bz);
        if (rc != BZ_OK && rc != BZ_STREAM_END) {
            why = "bzip2 error " + std::to_string(rc);
            ok = false;
            break;
        }
        std::size_t produced = outBuf.size() - bz.avail_out;
        total += produced;
        if (total > maxOutput) {
            why = "decompressed batch too large";
            ok = false;
            break;
        }
        if (!writeAll(out, outBuf.data(), produced)) {
            why = "cannot write " + to + ": " + std::strerror(errno);
            ok = false;
            break;
        }
        if (rc == BZ_STREAM_END) {
            BZ2_bzDecompressEnd(&bz);
            open = false;
        } else if (atEnd && bz.avail_in == 0 && produced == 0) {
            why = from + " ends inside the bzip2 stream";
            ok = false;
        }
    }
    if (open) BZ2_bzDecompressEnd(&bz);
    return closeFiles(in, out, to, false, ok, std::move(why), error);
}

}  // namespace zintar
