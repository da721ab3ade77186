#pragma once
// The mail service: the server side of the mail-transfer protocol, for tests
// (started on a free loopback port inside the test process) and as the local
// demonstration server (zintar-mail-service).
//
// The protocol as this server speaks it. Every command is one line ending in
// "\r\n" (a line without the CR, or longer than 1024 bytes, ends the
// connection); replies are listed with their exact bytes.
//   login <user> <password> i<version> <index> 0
//       A log-on closes the account's older connections: only the newest is
//       served. A connection idle for MailServiceConfig::idleTimeout is closed.
//       -> "chk A B C D E\r\n\r\n", the account's checkpoints:
//          A  bytes of the account's current inbound batch already sent (the
//             download resume point; the batch's size once it went out whole);
//          B  bytes of an unfinished upload the server holds;
//          C  messages waiting for the account (in the current batch and queued);
//          D  checksum (csum) of the last batch received whole, 0 before any;
//          E  checksum of the server's "Net.Ini" (0 when it has none).
//       -> "ERR invalid user name or password\r\n\r\n" (or "ERR malformed log-on")
//          and the connection closes. A log-on inside a session (after an
//          upload) is answered the same way with fresh numbers.
//       A counts only the bytes that TCP has acknowledged (written less those
//       still unacknowledged in the socket's send queue): bytes the client's
//       host never received are never claimed.
//       With 99 as the connection index it is the web log-on, which opens the
//       service's web proxy for the account: the same "chk ..." reply (no mail
//       folder is offered), or "ERR web access denied\r\n\r\n" and a close for
//       an account whose web access is refused (refuseWebAccess).
//   xsvrrst     -> "OK\r\n". Forgets how much of the current inbound batch went
//                 out (the client has thrown its partial download away), so the
//                 next download starts at byte 0. Uploads are not touched.
//   xini        -> "<n>\r\n\r\n" and n bytes: the "Net.Ini" compressed with
//                 bzip2 ("0\r\n\r\n" when the server has none).
//   xsend <name> <n> <restart>   followed at once by n bytes. restart 0 drops
//                 any partial upload first; 1 appends to it. Bytes are kept as
//                 they arrive, so a dropped connection leaves them for the next
//                 log-on's B. When the batch is whole it is decoded strictly
//                 (several poll blocks may stand in it):
//       -> "ACK\r\n\r\n": accepted; D becomes its checksum, B 0, and every mail
//          file in it is delivered, one copy to each recipient that its
//          "Forward-Path" lists: to this server's accounts at its domain, to
//          the mail robot ("mailbot@<domain>", below), or relayed (recorded).
//       -> "NAK batch refused\r\n\r\n": not a valid batch (B becomes 0): a
//          batch of 39 bytes or less, one that does not decode, or one with a
//          mail file whose "Forward-Path" is missing, repeated, empty, encoded
//          (RFC 2047), on a line longer than 998 characters, or anything but
//          "<address>" items separated by commas (a folded line continues the
//          list; one comma may end it). Nothing of a refused batch is delivered.
//   xack <n>    (n unsigned decimal) no reply. When n is the size of the current batch and all of
//   it
//                 went out, the batch counts as delivered. Either way the next
//                 "xget" of the connection is served from byte 0 (after "xack"
//                 the client holds none of the next batch).
//   xget <p>    (p unsigned decimal) -> "inbound.bz2 <size> <count>\r\n\r\n" and the batch. The
//   batch
//                 is built from the account's queue at the first "xget" and then
//                 stays fixed until it is acknowledged. For 0 < p < batch size:
//                 "inbound.bz2 <batch size - p> -1\r\n\r\n" and the bytes from p
//                 (count -1 marks a resume). Otherwise (0, or an offset outside
//                 the batch) the whole batch with its count; the size is always
//                 the number of bytes after the header.
//                 No mail: "inbound.bz2 0 0\r\n\r\n".
//       The batch decompressed: "<id> <length>" lines joined by "\r\n", then
//       "\r\n\r\n", then the mail files back to back. Each mail file starts with
//       an "X-QZM-ID: <id>" header; the id is a safe file name: "<prefix>-<n>"
//       for delivered uploads (any id the sender wrote is removed), the file's
//       own valid id or "demo-<hash of the file>" for the mail folder's files.
//   ACK         no reply. When all of the current batch went out, it counts as
//                 delivered and leaves the queue.
//   BYE         -> "BYE\r\n", then the server closes.
//   Anything else -> "ERR unknown command\r\n\r\n" (before a log-on: "ERR log on
//                 first\r\n\r\n") and the connection closes; a known command
//                 with bad arguments gets "ERR malformed command\r\n\r\n".
// Slow peers: a command line must arrive whole within lineTimeout of its first
// byte, and an upload body or a reply within lineTimeout plus its size at
// minTransferRate; otherwise the connection closes (a client that trickles a
// byte now and then holds nothing open for ever).
// The mail robot reads a mail to "mailbot@<domain>" as a request of the
// uploading account: its first body line ("size <kB>", "move <kB>", "delete",
// "retrieve", "sync", "purge", "sms ...") and, for delete and retrieve, the
// held message's id as the subject. Mail above the account's incoming limit
// (inboundLimitKB, then "size") is held when it arrives: the next batch brings
// a notice carrier instead, whose "X-BigMail" headers read
// "<id>;<user>@<domain>;<from>;<size>;<dd MMM yyyy HH:mm:ss Z>;<subject>" and
// whose own "X-QZM-ID" is the first notice's id, so the client files only the
// summaries. "retrieve" queues the held mail whole, "delete" drops it, "sync"
// sends every notice again, "purge" drops all held mail, and "move <kB>" holds
// the waiting mail above that size (an unacknowledged batch goes back into the
// queue first).
// The checksum (csum) sums the bytes (unsigned, 32-bit wrap), reads the sum as
// signed and folds it twice by 65536 exactly as the client does; it may be negative.
// Commands are handled one at a time: the next is read once the replies to the
// previous one are out.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "peers/batch_decoder.h"

namespace zintar::peers {

// The file checksum shared with the client.
int csum(std::string_view bytes);

// Where in a connection a fault strikes. "Line" phases count received bytes
// (the command line with its "\r\n"), "Reply"/"Header"/"Body" phases count sent bytes.
enum class Phase {
    LogonLine,
    LogonReply,
    ResetLine,
    ResetReply,
    IniLine,
    IniReply,  // the size line and the compressed bytes
    UploadHeader,
    UploadBody,
    UploadReply,
    XackLine,
    XgetLine,
    DownloadHeader,
    DownloadBody,
    AckLine,
    ByeLine,
    ByeReply,
};
const char* phaseName(Phase phase);

// One fault, fired once and then forgotten: at the next time the phase comes
// (occurrence 0), or at its n-th time within a connection (occurrence n, so 2
// is the repeated log-on).
struct Fault {
    enum class Action {
        Close,  // the server gets or sends exactly afterBytes bytes of the phase, then closes
        // ... then handles nothing more: stalled while receiving it stops reading
        // (the client's writes back up); while sending it reads and discards until
        // the client closes. releaseStalled() or stop() closes it.
        Stall,
        // Sending only: the rest of the reply is held back after afterBytes until
        // resumePaused(); the connection is served as usual otherwise.
        Pause,
    };
    Phase phase = Phase::UploadBody;
    std::size_t afterBytes = 0;
    int occurrence = 0;
    Action action = Action::Close;
};
// A received line cut at or after its last byte is acted on (its replies are not
// sent); cut earlier, it is not. An upload body cut at its end is accepted.

struct MailServiceConfig {
    std::string host = "127.0.0.1";  // loopback unless beyondLoopback
    // Listen on an address other than loopback (a test link's far end, say):
    // whoever reaches it can then log on, so only when told.
    bool beyondLoopback = false;
    std::uint16_t port = 0;              // 0: a free port (see MailService::port())
    std::string domain = "example.com";  // the program's registered default "domain"
    struct Account {
        std::string user;
        std::string password;
    };
    std::vector<Account> accounts;
    // An unknown user that logs on becomes an account with the password it
    // used (a demonstration server for whoever tries the program).
    bool enrollOnFirstLogon = false;
    std::string mailDir;   // its files are offered to every account at its first log-on
    std::string netIni;    // text of the server's "Net.Ini"; empty: none
    std::string idPrefix;  // prefix of the ids of delivered mail; empty: from the start time
    std::uint64_t maxUploadBytes = 256ull << 20;
    int receiveBufferSize = 0;  // > 0: SO_RCVBUF of accepted connections (makes stalls bite)
    // Tests keep transcripts and received batches; a long-running server does not.
    bool keepRecords = true;
    // A connection that moves no byte either way for this long is closed (a
    // client that vanished without closing leaves a half-open connection).
    std::chrono::milliseconds idleTimeout = std::chrono::minutes(5);
    // A command line must be whole this long after its first byte; an upload or a
    // reply gets this long plus its size at minTransferRate (bytes per second).
    std::chrono::milliseconds lineTimeout = std::chrono::minutes(1);
    double minTransferRate = 30;
    // Every account's incoming size limit in kilobytes until it sends "size"; 0: none.
    int inboundLimitKB = 0;
    // One line per event (connections, commands, outcomes), never passwords or payloads.
    std::function<void(const std::string&)> log;
};

struct ReceivedBatch {
    std::uint64_t connection = 0;
    std::string user;
    std::string raw;  // the batch file as uploaded
    bool accepted = false;
    std::string refusal;  // why it was refused
    BatchDecodeResult decoded;
};

struct Transcript {
    std::uint64_t connection = 0;
    std::string user;      // the last account that logged on, if any
    std::string received;  // every byte read from the client
    std::string sent;      // every byte written to it
    int maxSegment = 0;    // the largest TCP segment the server sends on it
    bool open = true;
};

struct InboundMail {
    std::string id;
    std::string bytes;  // the mail file as delivered (with its "X-QZM-ID" header)
    // A notice carrier: the "X-BigMail" values it brings (empty for any other mail).
    std::vector<std::string> notices = {};
};

// One copy of an uploaded mail file handed on.
struct Delivery {
    enum class To { Account, Robot, Relayed };
    std::uint64_t connection = 0;
    std::string sender;     // the account that uploaded it
    std::string recipient;  // as "Forward-Path" lists it
    To to = To::Account;
    std::string mailId;  // the id it was queued under (Account only)
};

struct AccountState {
    bool exists = false;
    bool webAccessRefused = false;
    std::string partialUpload;
    int lastBatchChecksum = 0;
    std::vector<InboundMail> queued;     // waiting, not yet in a batch
    std::vector<InboundMail> inBatch;    // in the current inbound batch
    std::string batch;                   // the current inbound batch (compressed)
    std::uint64_t batchSent = 0;         // bytes of it that went out (A of the log-on reply)
    std::vector<std::string> delivered;  // ids acknowledged, in order
    std::int64_t inboundLimit = 0;       // bytes; 0: none
    std::vector<InboundMail> held;       // above the limit, waiting for a request
    std::vector<std::string> pendingNotices;  // "X-BigMail" values for the next batch
};

struct MailServiceCounters {
    int connections = 0;
    int refusedConnections = 0;
    int logons = 0;
    int failedLogons = 0;
    int uploadsAccepted = 0;
    int uploadsRefused = 0;
    int downloadsAcknowledged = 0;  // by "ACK"
    int xacksAccepted = 0;
    int mailsDelivered = 0;  // mail files queued for an account from uploads
    int robotRequests = 0;   // requests the mail robot carried out
    int byes = 0;
    int webAccessGranted = 0;  // web log-ons answered "chk"
    int webAccessRefused = 0;  // web log-ons refused for the account's web access
};

class MailService {
  public:
    explicit MailService(MailServiceConfig config);
    ~MailService();
    MailService(const MailService&) = delete;
    MailService& operator=(const MailService&) = delete;

    // Binds and listens, then serves on its own thread. False with a reason.
    bool start(std::string* error = nullptr);
    void stop();
    std::uint16_t port() const;

    // Set-up.
    void addAccount(const std::string& user, const std::string& password);
    void setNetIni(const std::string& text);
    // Mail for the account, as if it had arrived (held when above its limit); returns its id.
    std::string queueMail(const std::string& user, const std::string& mailFile);
    void setPartialUpload(const std::string& user, const std::string& bytes);
    // The account's web log-ons are refused (its password still logs on for mail).
    void refuseWebAccess(const std::string& user, bool refuse = true);

    // Faults.
    void addFault(const Fault& fault);
    void clearFaults();
    // The answer to the upload is not sent: the batch is accepted, then the connection closes.
    void loseNextUploadAck();
    // The next n whole uploads are answered "NAK" although they decode.
    void refuseNextUploads(int n);
    // Replaces the bytes of a reply of that phase, chosen as for a Fault (the
    // server acts as usual otherwise).
    void overrideReply(Phase phase, std::string bytes, int occurrence = 0);
    // Every reply line goes out in segments of this many bytes (0: off).
    void setSplitReplies(std::size_t segmentBytes);
    // The download body and the "Net.Ini" bytes go out in pieces with a pause.
    void setTrickle(std::size_t pieceBytes, std::chrono::milliseconds pause);
    // A hostile server: the next download header claims this many bytes (with the real
    // count), then the batch goes out as it is and nothing follows it.
    void claimDownloadSize(std::uint64_t bytes);
    // The next n connections are reset as soon as they are accepted.
    void refuseConnections(int n);
    // By default a log-on closes the account's older connections, so bytes that
    // arrive late on a dead one never reach its partial upload. This fault keeps
    // serving them (their upload bytes are still added), as a careless server would.
    void serveSupersededConnections(bool on);
    void releaseStalled();
    // Goes on with the replies held by a Pause; with `thenPauseAfter`, only that
    // many more bytes go out before they are held again.
    void resumePaused(std::optional<std::size_t> thenPauseAfter = std::nullopt);

    // What happened.
    std::vector<ReceivedBatch> receivedBatches() const;
    std::vector<Delivery> deliveries() const;
    std::vector<Transcript> transcripts() const;
    AccountState account(const std::string& user) const;
    MailServiceCounters counters() const;
    int openConnections() const;  // stalled ones included
    // Waits until pred() holds, re-checking after every event; false on timeout.
    bool waitUntil(const std::function<bool()>& pred,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace zintar::peers
