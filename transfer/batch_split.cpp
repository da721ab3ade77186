/*
 * Cuts one received batch file into separate mail files. divideFile drives the work:
 * findMessageList reads the list at the front and turns its lengths into absolute offsets, then
 * writeEML copies each byte range to a temporary file and links it to its final name. The whole
 * list is parsed before the first copy, so a malformed line stops the split with nothing written.
 * Failures travel up as false or an empty optional, with the reason in the optional why string.
 */
#include "transfer/batch_split.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <string_view>

#include "platform/fd_io.h"
#include "platform/log.h"

namespace zintar::inbound {

namespace {

// Step in which the head of the file is read. kMaxMessageListBytes is exactly 512 of these steps,
// so the buffer stops growing right at that limit.
constexpr std::size_t kChunk = 8192;
constexpr std::size_t kMaxStem = 120;
constexpr int kMaxNameTries = 100;

// Always returns false, so a bool function can report and leave in one statement. A null why drops
// the text.
bool fail(std::string* why, std::string text) {
    if (why) *why = std::move(text);
    return false;
}

// Owns one descriptor and closes it on every way out of a scope. Copying is deleted because two
// owners would close the same number twice, and the second close could hit a descriptor opened in
// between.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

// Reads at an explicit offset with pread, so the descriptor's own position is neither used nor
// moved. End of file is not an error: the result is true with got below n. False means a failed
// read, with errno left for the caller's message.
bool readFully(int fd, std::uint64_t offset, char* out, std::size_t n, std::size_t& got) {
    got = 0;
    while (got < n) {
        ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

// A whole decimal number of at most 15 digits.
std::optional<std::uint64_t> decimal(std::string_view s) {
    // Fifteen digits stay below 10^15, so the sum in the loop cannot overflow 64 bits. A sign, a
    // blank or an empty string gives no number.
    if (s.empty() || s.size() > 15) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

// Makes a piece of the list fit for a log line or an error text: at most 80 bytes, with control
// and non-ASCII bytes shown as "?".
std::string printable(std::string_view s) {
    std::string out;
    for (unsigned char c : s.substr(0, 80)) out.push_back(c >= 0x20 && c < 0x7F ? char(c) : '?');
    return out;
}

std::string hiddenTempPath(const std::string& dir) {
    static std::atomic<unsigned> counter{0};
    // No ".eml" in it: the import never picks it up.
    return fmt::format("{}/.zsplit-{}-{}", dir, ::getpid(), counter.fetch_add(1));
}

unsigned randomSuffix() {
    // One generator per thread, so concurrent callers need no lock.
    thread_local std::mt19937 rng(std::random_device{}());
    return std::uniform_int_distribution<unsigned>(0, 999999)(rng);
}

}  // namespace

// Different identifiers can end in the same stem: "a/b" and "a_b" both give "a_b". writeEML
// settles such clashes with a suffix.
std::string safeFileStem(const std::string& identifier) {
    std::string out;
    for (unsigned char c : identifier) {
        if (out.size() >= kMaxStem) break;
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '+' || c == '=' || c == '@' || c == '-';
        out.push_back(ok ? static_cast<char>(c) : '_');
    }
    if (!out.empty() && out[0] == '.') out[0] = '_';
    if (out.empty()) out = "message";
    return out;
}

std::optional<std::vector<MessageListEntry>> findMessageList(const std::string& path,
                                                             std::string* why) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
        fail(why, fmt::format("cannot open the incoming file: {}", std::strerror(errno)));
        return std::nullopt;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        fail(why, "the incoming file is not a regular file");
        return std::nullopt;
    }
    const std::uint64_t fileSize = static_cast<std::uint64_t>(st.st_size);

    // Read in steps until the delimiter shows up.
    std::string head;
    std::size_t delimiter = std::string::npos;
    while (delimiter == std::string::npos) {
        std::size_t before = head.size();
        if (before >= kMaxMessageListBytes) break;
        head.resize(before + kChunk);
        std::size_t got = 0;
        if (!readFully(fd.get(), before, head.data() + before, kChunk, got)) {
            fail(why, fmt::format("cannot read the incoming file: {}", std::strerror(errno)));
            return std::nullopt;
        }
        // Cuts off the part of the step that was not filled, so padding zeros are never searched.
        // With before at 8192 the search starts at 8189, which still finds a delimiter that has
        // only its last byte in this step.
        head.resize(before + got);
        // The delimiter may straddle the previous step's end.
        delimiter = head.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
        if (got == 0) break;
    }
    if (delimiter == std::string::npos) {
        fail(why, "failed to find the message list in the incoming file");
        return std::nullopt;
    }

    const std::string_view list(head.data(), delimiter);
    for (unsigned char c : list) {
        if (c > 0x7F) {
            fail(why, "the message list is not ASCII text");
            return std::nullopt;
        }
    }
    // Messages start right after the four delimiter bytes. For the list "A1 5\r\nB2 7" the
    // delimiter is at 10, so first is 14 and the entries get offsets 14 and 19.
    const std::uint64_t first = delimiter + 4;
    const std::uint64_t available = fileSize - first;
    std::vector<MessageListEntry> entries;
    std::uint64_t offset = first;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find("\r\n", start);
        std::string_view line = list.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.size() < 4) break;  // ends the list
        std::size_t space = line.find(' ');
        std::string_view id = line.substr(0, space);
        std::string_view len =
            space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
        auto length = decimal(len);
        if (space == std::string_view::npos || id.empty() ||
            len.find(' ') != std::string_view::npos || !length) {
            log::f("invalid format in line {}", printable(line));
            fail(why, fmt::format("invalid format in line {}", printable(line)));
            return std::nullopt;
        }
        // Compares with what is still unclaimed instead of adding up lengths, and offset - first
        // never exceeds available. With 100 bytes available and 60 claimed, a length of 50 is
        // refused because only 40 remain.
        if (*length > available - (offset - first)) {
            fail(why, fmt::format("the message list claims more bytes than the file holds ({})",
                                  available));
            return std::nullopt;
        }
        entries.push_back({std::string(id), *length, offset});
        offset += *length;
        if (end == std::string_view::npos) break;
        start = end + 2;
    }
    if (entries.empty()) {
        log::line("no messageID's in the list?");
        fail(why, "no messageID's in the list?");
        return std::nullopt;
    }
    return entries;
}

std::optional<std::string> writeEML(const std::string& dir, const std::string& identifier, int fd,
                                    std::uint64_t offset, std::uint64_t length, std::string* why) {
    // The temporary file lives in the target folder because a hard link cannot cross file systems.
    const std::string temp = hiddenTempPath(dir);
    {
        Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (out.get() < 0) {
            fail(why, fmt::format("cannot create a mail file: {}", std::strerror(errno)));
            return std::nullopt;
        }
        std::vector<char> chunk(64 * 1024);
        std::uint64_t done = 0;
        while (done < length) {
            std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), length - done));
            std::size_t got = 0;
            if (!readFully(fd, offset + done, chunk.data(), want, got) ||
                !writeAll(out.get(), chunk.data(), got)) {
                fail(why, fmt::format("cannot copy a message: {}", std::strerror(errno)));
                ::unlink(temp.c_str());
                return std::nullopt;
            }
            done += got;
            if (got < want) break;  // the file ends first
        }
        // The data is synced before the final name exists, so that name does not appear ahead of
        // its content. release() hands the descriptor to this close; if fsync fails first, the
        // destructor closes it instead.
        if (::fsync(out.get()) != 0 || ::close(out.release()) != 0) {
            fail(why, fmt::format("cannot write a mail file: {}", std::strerror(errno)));
            ::unlink(temp.c_str());
            return std::nullopt;
        }
    }
    // Link into place: never replaces a file that is there already.
    const std::string stem = safeFileStem(identifier);
    std::string name = stem + ".eml";
    bool placed = false;
    // The first pass tries the plain name and up to 100 more try random suffixes. Only a taken
    // name is worth another try; other link errors end the loop at once.
    for (int attempt = 0; attempt <= kMaxNameTries; ++attempt) {
        if (attempt == 1) log::f("{} is a duplicate message?", stem);
        if (attempt > 0) name = fmt::format("{}-{}.eml", stem, randomSuffix());
        if (::link(temp.c_str(), (dir + "/" + name).c_str()) == 0) {
            placed = true;
            break;
        }
        if (errno != EEXIST) break;
    }
    // Kept now because the unlink below may overwrite errno. Removing the temporary name leaves
    // the linked file intact, since both names refer to the same inode.
    int linkError = errno;
    ::unlink(temp.c_str());
    if (!placed) {
        fail(why,
             fmt::format("cannot place the mail file of {}: {}", stem, std::strerror(linkError)));
        return std::nullopt;
    }
    return name;
}

// All or nothing for the caller: written is assigned only after the last message is in place, and
// stays untouched on failure.
bool divideFile(const std::string& path, const std::string& dir, std::vector<std::string>* written,
                std::string* why) {
    auto list = findMessageList(path, why);
    if (!list) return false;
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0)
        return fail(why, fmt::format("cannot open the incoming file: {}", std::strerror(errno)));
    std::vector<std::string> names;
    for (const auto& e : *list) {
        auto name = writeEML(dir, e.identifier, fd.get(), e.offset, e.length, why);
        if (!name) {
            // A half split would be imported later and then again from the
            // next download: take it back.
            for (const auto& n : names) ::unlink((dir + "/" + n).c_str());
            return false;
        }
        names.push_back(std::move(*name));
    }
    Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Makes the new directory entries durable too, since syncing a file does not cover its name.
    // This is best effort: a failure here does not undo the split.
    if (d.get() >= 0) ::fsync(d.get());
    if (written) *written = std::move(names);
    return true;
}

}  // namespace zintar::inbound
