/*
 * Decodes a batch into message entries and poll blocks, either from plain bytes or through bzip2
 * decompression. decodeFrom joins a Bz2Decompressor to a Parser, so decompressed pieces go to
 * Parser::feed, which fills a DecodedBatch as it reads. The Parser alternates between a header
 * line and a body of announced length, and splits a poll body into requests once it is complete.
 * finish has to follow the last feed, because only there does a batch cut off halfway show. The
 * first error ends the work, and a failed result carries its text but no partial batch.
 */
#include "peers/batch_decoder.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>

#include "peers/bz2.h"

namespace zintar::peers {
namespace {

// Two blanks in a row give an empty part, so "a  5" has three parts and headerLine, which wants
// two or six, refuses it. The views point into the given line and hold only until it changes.
std::vector<std::string_view> splitSpaces(std::string_view line) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t sp = line.find(' ', start);
        parts.push_back(line.substr(start, sp == std::string_view::npos ? sp : sp - start));
        if (sp == std::string_view::npos) break;
        start = sp + 1;
    }
    return parts;
}

// Unsigned decimal without sign or leading zeros, as printf writes it.
bool parseDecimal(std::string_view s, std::uint64_t& value) {
    // Nineteen digits stay below 10^19, which fits in 64 bits, so the conversion cannot overflow;
    // "0" passes and "007" does not.
    if (s.empty() || s.size() > 19) return false;
    if (s.size() > 1 && s[0] == '0') return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    return ec == std::errc() && p == s.data() + s.size();
}

bool validName(std::string_view name) {
    if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
    // The unsigned type keeps bytes from 0x80 up out of the control character test, so UTF-8 names
    // pass.
    for (unsigned char c : name)
        if (c <= 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
    return true;
}

bool consume(std::string_view& s, std::string_view prefix) {
    if (s.substr(0, prefix.size()) != prefix) return false;
    s.remove_prefix(prefix.size());
    return true;
}

// Reads up to the closing double quote, which is consumed. As the service does, a
// backslash takes the character after it as it stands (an escaped quote does not close).
bool quoted(std::string_view& s, std::string& out) {
    // The caller has already consumed the opening quote. From a\"b" to the result is a"b, and s is
    // left at the blank before "to"; on failure s does not move.
    out.clear();
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\') {
            if (++i == s.size()) return false;
            out += s[i];
        } else if (s[i] == '"') {
            s.remove_prefix(i + 1);
            return true;
        } else {
            out += s[i];
        }
    }
    return false;
}

// Moves s through the fields in their fixed order. On failure it returns a comma expression that
// stores the reason in why and yields false; r may then be half filled.
bool parsePollLine(std::string_view line, const std::string& address, PollRequest& r,
                   std::string& why) {
    std::string_view s = line;
    if (!consume(s, "poll ")) return (why = "does not start with \"poll \"", false);
    std::size_t sp = s.find(' ');
    if (sp == 0 || sp == std::string_view::npos) return (why = "no server", false);
    r.server.assign(s.substr(0, sp));
    // The blank after the server stays in s because the next prefix, " protocol ", begins with it;
    // the port is cut off the same way.
    s.remove_prefix(sp);
    if (!consume(s, " protocol ")) return (why = "no protocol", false);
    if (consume(s, "IMAP"))
        r.protocol = "IMAP";
    else if (consume(s, "POP3"))
        r.protocol = "POP3";
    else
        return (why = "protocol is neither IMAP nor POP3", false);
    if (!consume(s, " port ")) return (why = "no port", false);
    sp = s.find(' ');
    std::uint64_t port = 0;
    if (sp == std::string_view::npos || !parseDecimal(s.substr(0, sp), port) || port > 65535)
        return (why = "bad port", false);
    r.port = static_cast<int>(port);
    s.remove_prefix(sp);
    if (!consume(s, " username \"") || !quoted(s, r.username)) return (why = "bad username", false);
    if (!consume(s, " password \"") || !quoted(s, r.password)) return (why = "bad password", false);
    if (!consume(s, " to ")) return (why = "no \"to\"", false);
    r.ssl = s.size() >= 4 && s.substr(s.size() - 4) == " ssl";
    if (r.ssl) s.remove_suffix(4);
    r.to.assign(s);
    if (r.to != address) return (why = "\"to\" differs from the block's address", false);
    return true;
}

// Streaming parser of the decompressed batch.
class Parser {
  public:
    // Both references must outlive the parser. target_ and pollInHand_ point into out, so nothing
    // may add to its vectors while a body is being read.
    Parser(const BatchLimits& limits, DecodedBatch& out) : limits_(limits), out_(out) {}

    // Pieces may be cut anywhere: a partial line waits in line_, and remaining_ carries the
    // missing body length to the next call. In "a 3\nxyzb 0\n" the line "a 3" sets remaining_ to
    // 3, xyz fills the body and "b 0" is the next header.
    bool feed(const char* p, std::size_t n) {
        while (n > 0) {
            if (state_ == State::Line) {
                const char* nl = static_cast<const char*>(std::memchr(p, '\n', n));
                std::size_t take = nl ? static_cast<std::size_t>(nl - p) : n;
                if (line_.size() + take > limits_.maxLine)
                    return fail(fmt::format("line at offset {} longer than {} bytes", lineStart_,
                                            limits_.maxLine));
                line_.append(p, take);
                offset_ += take;
                p += take;
                n -= take;
                if (!nl) break;
                // The line feed counts towards the offset but is not part of the line. It is
                // stepped over before headerLine runs, so offset_ is already that of the first
                // body byte there.
                ++offset_;
                ++p;
                --n;
                if (!headerLine()) return false;
                line_.clear();
                lineStart_ = offset_;
            } else {
                std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, n));
                target_->append(p, take);
                remaining_ -= take;
                offset_ += take;
                p += take;
                n -= take;
                if (remaining_ == 0 && !bodyDone()) return false;
            }
        }
        return true;
    }

    // Only a parser that waits for a header with nothing buffered is at a valid end. A batch of
    // zero bytes therefore passes.
    bool finish() {
        if (state_ == State::Entry)
            return fail(fmt::format("batch ends {} bytes short of entry \"{}\"", remaining_,
                                    out_.entries.back().name));
        if (state_ == State::Poll)
            return fail(fmt::format("batch ends {} bytes short of the poll block", remaining_));
        if (!line_.empty())
            return fail(
                fmt::format("batch ends inside an unterminated line at offset {}", lineStart_));
        return true;
    }

    const std::string& error() const { return error_; }

  private:
    enum class State { Line, Entry, Poll };

    bool fail(std::string message) {
        if (error_.empty()) error_ = std::move(message);
        return false;
    }

    bool headerLine() {
        auto parts = splitSpaces(line_);
        if (parts.size() == 2) {
            std::uint64_t size = 0;
            if (!validName(parts[0]))
                return fail(fmt::format("entry at offset {}: invalid file name", lineStart_));
            if (!parseDecimal(parts[1], size))
                return fail(
                    fmt::format("entry at offset {}: size is not a decimal number", lineStart_));
            if (size > limits_.maxEntryBytes)
                return fail(fmt::format("entry at offset {}: size {} above the limit of {}",
                                        lineStart_, size, limits_.maxEntryBytes));
            if (out_.entries.size() >= limits_.maxEntries)
                return fail(fmt::format("more than {} entries", limits_.maxEntries));
            out_.entries.push_back({std::string(parts[0]), {}});
            target_ = &out_.entries.back().bytes;
            // No data has backed the announced size yet, so at most 1 MiB is reserved; a larger
            // entry grows as its bytes arrive.
            target_->reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size, 1u << 20)));
            remaining_ = size;
            state_ = State::Entry;
            // An empty entry is closed at once. Left in the Entry state, it would make finish
            // report a batch "0 bytes short" when nothing follows it.
            return remaining_ > 0 ? true : bodyDone();
        }
        if (parts.size() == 6 && parts[2] == "fetch") {
            if ((out_.poll ? 1 : 0) + out_.laterPolls.size() >= limits_.maxPollBlocks)
                return fail(fmt::format("more than {} poll blocks", limits_.maxPollBlocks));
            PollBlock block;
            std::uint64_t length = 0, async = 0, debug = 0, number = 0;
            block.address.assign(parts[0]);
            if (block.address.find('@') == std::string::npos || block.address.front() == '@' ||
                block.address.back() == '@')
                return fail(fmt::format("poll block at offset {}: bad address", lineStart_));
            // Refusing a zero length is what lets bodyDone look at the last character of the text.
            if (!parseDecimal(parts[1], length) || length == 0 || length > limits_.maxPollText)
                return fail(fmt::format("poll block at offset {}: bad length", lineStart_));
            if (!parseDecimal(parts[3], async) || async > 1 || !parseDecimal(parts[4], debug) ||
                debug > 1)
                return fail(
                    fmt::format("poll block at offset {}: mode flags must be 0 or 1", lineStart_));
            if (!parseDecimal(parts[5], number) || number > 255)
                return fail(
                    fmt::format("poll block at offset {}: fetch number not 0 to 255", lineStart_));
            block.asyncMode = static_cast<int>(async);
            block.debugMode = static_cast<int>(debug);
            block.fetchNumber = static_cast<int>(number);
            block.entriesBeforePoll = out_.entries.size();
            if (!out_.poll) {
                out_.poll = std::move(block);
                pollInHand_ = &*out_.poll;
            } else {
                out_.laterPolls.push_back(std::move(block));
                // Taken after push_back, which may move the earlier blocks. No further block is
                // added until this one's text is complete.
                pollInHand_ = &out_.laterPolls.back();
            }
            pollStart_ = offset_;
            target_ = &pollInHand_->commandText;
            remaining_ = length;
            state_ = State::Poll;
            return true;
        }
        return fail(fmt::format("line at offset {} is neither an entry nor a poll block header",
                                lineStart_));
    }

    bool bodyDone() {
        if (state_ == State::Poll) {
            PollBlock& block = *pollInHand_;
            std::string_view text = block.commandText;
            if (text.back() != '\n')
                return fail(fmt::format("poll block at offset {}: text does not end in a line feed",
                                        pollStart_));
            std::size_t start = 0;
            while (start < text.size()) {
                // The check for a final line feed means that one is found on every pass, so nl is
                // never npos. A blank line becomes an empty view, which parsePollLine rejects.
                std::size_t nl = text.find('\n', start);
                PollRequest r;
                std::string why;
                if (!parsePollLine(text.substr(start, nl - start), block.address, r, why))
                    return fail(fmt::format("poll block at offset {}: line {}: {}", pollStart_,
                                            block.requests.size() + 1, why));
                block.requests.push_back(std::move(r));
                start = nl + 1;
            }
        }
        state_ = State::Line;
        target_ = nullptr;
        lineStart_ = offset_;
        return true;
    }

    const BatchLimits& limits_;
    DecodedBatch& out_;
    State state_ = State::Line;
    std::string line_;
    std::uint64_t offset_ = 0;
    std::uint64_t lineStart_ = 0;
    std::uint64_t pollStart_ = 0;
    std::uint64_t remaining_ = 0;
    std::string* target_ = nullptr;
    PollBlock* pollInHand_ = nullptr;  // the block whose text is being read
    std::string error_;
};

BatchDecodeResult result(bool ok, std::string error, DecodedBatch batch) {
    BatchDecodeResult r;
    r.ok = ok;
    if (ok)
        r.batch = std::move(batch);
    else
        r.error = std::move(error);
    return r;
}

// Runs the decompressor over `source` (a function that fills a buffer).
template <typename Source>
BatchDecodeResult decodeFrom(Source&& source, const BatchLimits& limits) {
    DecodedBatch batch;
    Parser parser(limits, batch);
    Bz2Decompressor bz([&](const char* p, std::size_t n) { return parser.feed(p, n); },
                       limits.maxDecompressed);
    std::string readError;
    bool ok = source(bz, readError);
    // The decompressor finishes first because it may still hand leftover output to the parser.
    if (ok) ok = bz.finish();
    if (ok) ok = parser.finish();
    if (ok) return result(true, {}, std::move(batch));
    // Looks for the error closest to the cause. When the sink stops the work, the decompressor has
    // no message of its own, so the parser's is used; the last line serves a failure in
    // parser.finish.
    if (!readError.empty()) return result(false, readError, {});
    if (bz.sinkStopped()) return result(false, parser.error(), {});
    if (!bz.error().empty()) return result(false, bz.error(), {});
    return result(false, parser.error(), {});
}

}  // namespace

BatchDecodeResult decodeBatch(std::string_view compressed, const BatchLimits& limits) {
    return decodeFrom([&](Bz2Decompressor& bz,
                          std::string&) { return bz.feed(compressed.data(), compressed.size()); },
                      limits);
}

BatchDecodeResult decodeBatchFile(const std::string& path, const BatchLimits& limits) {
    return decodeFrom(
        [&](Bz2Decompressor& bz, std::string& error) {
            std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"),
                                                              &std::fclose);
            if (!f) {
                error = "cannot open the batch file";
                return false;
            }
            char chunk[64 * 1024];
            for (;;) {
                std::size_t n = std::fread(chunk, 1, sizeof chunk, f.get());
                if (n > 0 && !bz.feed(chunk, n)) return false;
                // A short count means end of file or a read error, and ferror tells which. A file
                // of exactly 64 KiB takes a second read, which returns 0.
                if (n < sizeof chunk) {
                    if (std::ferror(f.get())) {
                        error = "cannot read the batch file";
                        return false;
                    }
                    return true;
                }
            }
        },
        limits);
}

BatchDecodeResult decodeUncompressedBatch(std::string_view bytes, const BatchLimits& limits) {
    DecodedBatch batch;
    Parser parser(limits, batch);
    if (bytes.size() > limits.maxDecompressed)
        return result(false, fmt::format("batch larger than {} bytes", limits.maxDecompressed), {});
    if (!parser.feed(bytes.data(), bytes.size()) || !parser.finish())
        return result(false, parser.error(), {});
    return result(true, {}, std::move(batch));
}

}  // namespace zintar::peers
