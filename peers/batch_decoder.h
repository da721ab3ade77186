#pragma once
// Strict decoder of an outbound batch, the service's reading of what a client
// uploads. The batch is one bzip2 file; decompressed it holds, back to back:
//   - message entries: a line "<name> <size>\n" (the file name, one blank, the
//     size as an unsigned decimal without leading zeros) and exactly <size> bytes;
//   - at most one poll block: a line "<address> <L> fetch <async> <debug> <number>\n"
//     (async and debug 0 or 1, number 0 to 255) and exactly L bytes of command
//     text, one line per remote account:
//     poll <server> protocol IMAP|POP3 port <n> username "<user>" password "<pw>" to <address>[
//     ssl]\n where <address> is the header's address.
// Nothing else is accepted: any other line, a short entry, bytes after the end
// or a malformed poll line makes the whole batch invalid. A batch left over from
// a session whose compression failed is appended to by the next one, so entries
// may follow a poll block and a second poll block may follow them;
// `entriesBeforePoll` tells where each stood. Decompression streams; every size
// and count is bounded.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zintar::peers {

struct BatchEntry {
    std::string name;
    std::string bytes;
};

struct PollRequest {
    std::string server;
    std::string protocol;  // "IMAP" or "POP3"
    int port = 0;
    std::string username;
    std::string password;
    std::string to;
    bool ssl = false;
};

struct PollBlock {
    std::string address;
    int asyncMode = 0;
    int debugMode = 0;
    int fetchNumber = 0;
    std::string commandText;
    std::vector<PollRequest> requests;
    std::size_t entriesBeforePoll = 0;
};

struct DecodedBatch {
    std::vector<BatchEntry> entries;
    std::optional<PollBlock> poll;      // the first poll block
    std::vector<PollBlock> laterPolls;  // any after it, in order
};

struct BatchLimits {
    std::uint64_t maxDecompressed = 512ull << 20;
    std::uint64_t maxEntryBytes = 256ull << 20;
    std::size_t maxEntries = 100000;
    std::size_t maxLine = 4096;
    std::uint64_t maxPollText = 1u << 20;
    std::size_t maxPollBlocks = 64;
};

struct BatchDecodeResult {
    bool ok = false;
    std::string error;  // what was wrong and where (offset in the decompressed batch)
    DecodedBatch batch;
    explicit operator bool() const { return ok; }
};

// `compressed` is the batch file as uploaded.
BatchDecodeResult decodeBatch(std::string_view compressed, const BatchLimits& limits = {});
BatchDecodeResult decodeBatchFile(const std::string& path, const BatchLimits& limits = {});
// The same rules for a batch that is already decompressed ("outbound.Mail").
BatchDecodeResult decodeUncompressedBatch(std::string_view bytes, const BatchLimits& limits = {});

}  // namespace zintar::peers
