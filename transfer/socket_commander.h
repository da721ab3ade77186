#pragma once
// The transfer client: one object runs one session with the service's mail
// server over one TCP connection. It connects, logs on and takes the server's
// checkpoints, resets the server when the user asked for it, fetches a new
// "Net.Ini" when the server's copy differs, uploads every waiting outbound
// batch (resuming one that a dropped call cut off, skipping one the server
// already holds whole), logs on again after each acknowledged batch, downloads
// the inbound batch when the server holds mail, and says goodbye. The end of a
// session, good or bad, is announced with "transferComplete".
//
// The download half lives in socket_commander_download.cpp; it shares the
// tags, fields and callbacks declared here.
//
// Threads: create with std::make_shared; call logon() from any thread. Every
// later step, callback and report runs on the client's serial queue
// "com.brovik.MyQueue". Commander reports are made from that queue (the
// commander moves its screen work to the main thread); the store operations
// (moving sent messages, resetting a refused batch) are performed on the main
// queue without waiting. status and skipACKCheck may be used from any thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "link/commander.h"
#include "platform/async_socket.h"
#include "platform/demo_settings.h"
#include "platform/dispatch.h"
#include "transfer/batch_split.h"

namespace zintar {

// Tags of the session's reads and writes.
enum SocketCommanderTag : long {
    kTagNoResponseNeeded = 0,
    kTagUnconnected = 10,
    kTagLogon = 11,
    kTagServerCommandSend = 12,
    kTagSentFile = 13,
    kTagAckSend = 14,
    kTagRepeatLogon = 15,
    kTagServerCommandReceive = 16,
    kTagReceivingFile = 17,
    kTagAckReceived = 18,
    kTagLogoff = 19,
    kTagLogoffAck = 20,
    kTagRequestNetINI = 100,
    kTagDownloadingNetINISize = 101,
    kTagDownloadingNetINI = 102,
    kTagServerReset = 200,
    kTagServerResetACK = 201,
};

// What a session that ended without its goodbye failed at.
enum class TransferFailure {
    ServerUnreachable,  // no connection to the mail server was made
    LogonRefused,       // the server refused the first log-on
    Interrupted,        // anything later
};

// Values of status.
enum SocketCommanderStatus : int {
    kStatusCreated = 0,
    kStatusConnected = 1,
    kStatusSending = 2,
    kStatusReceiving = 3,
    kStatusClosing = 4,
};

// The store side of an upload's outcome, carried by the mail session. A
// commander that offers it also derives from this; the client performs the
// calls on the main queue without waiting.
class OutboundQueueHandler {
  public:
    virtual ~OutboundQueueHandler() = default;
    // Batch N (and every earlier one) was acknowledged: its messages go to Sent Mail.
    virtual void moveMessagesToSentFolder(int batchNumber) = 0;
    // The batch "outbound<N>.bz2" was refused: its messages return to the Outbox.
    virtual void resetOutboundQueue(const std::string& batchFileName) = 0;
};

// User defaults read or written by the client.
inline constexpr const char* kServerSettingsKey = "serverSettings";
inline constexpr const char* kResetServerKey = "resetServer";
inline constexpr const char* kShowDiagnosticMessagesKey = "showDiagnosticMessages";
// The batch whose bytes the server may hold in part: {"name", "size"}, written
// before an upload header goes out and cleared when the upload is answered, so
// that the server's upload checkpoint is only used to resume that very batch.
inline constexpr const char* kUploadInProgressKey = "uploadInProgress";

// The size of the last inbound batch received whole and split (0 after a failed split).
inline constexpr const char* kLastDownloadCheckSumKey = "lastDownloadCheckSum";
// Largest inbound batch taken, compressed as announced or decompressed (bytes).
inline constexpr const char* kInboundBatchLimitKey = "inboundBatchByteLimit";
inline constexpr std::int64_t kDefaultInboundBatchLimit = 256ll << 20;

// Used when a connection setting's time-out is missing or not positive.
inline constexpr int kDefaultTransferTimeout = 60;
// More seconds granted each time a transfer is seen to move.
inline constexpr double kTransferExtension = 60;
// What a download must bring in one extension to get another: a tenth of what a 2,400 bit/s
// satellite link carries in that time (18,000 bytes a minute). A working link, even one
// slowed by a fade, moves far more; less than this keeps the paid call open for nothing (a
// 50 kB message would take half an hour), so the session ends and keeps what came.
inline constexpr std::int64_t kMinimumBytesPerExtension = 1800;
// Bounds of server input.
inline constexpr std::size_t kMaxReplyLength = 1024;
inline constexpr std::int64_t kMaxNetIniBytes = 1 << 20;
// A batch of this size or less holds no message.
inline constexpr std::int64_t kMinBatchSize = 39;
// The largest TCP segment on a link connection (a satellite call: 2,400 bit/s,
// 1.5 s round trip), both ways: the server keeps to the size announced when
// connecting. A segment of the system's size (1,500 bytes) takes 5 s to cross,
// longer than TCP waits for its acknowledgement before sending it again, and
// every segment costs 52 bytes of headers. Measured over an emulated call
// (bench/airtime, 20 KB each way; airtime / bound, bytes TCP sent twice): the
// system's size 1.11 and 1,448; 1,024 1.09, but 1,012 in one run of four; 900
// 1.09 and none in four runs; 768 1.10 and 536 1.13, the headers' cost.
inline constexpr int kLinkMaxSegmentSize = 900;
// On a link connection the upload's first write carries the header with only
// this much of the batch, the rest follows at once: the short first segment's
// acknowledgement returns before TCP's probe timer (twice the log-on's round
// trip) runs out, and from then on TCP allows for the time a full segment takes.
inline constexpr std::size_t kLinkUploadLead = 400;

class socketCommander : public AsyncSocketOwner,
                        public std::enable_shared_from_this<socketCommander> {
  public:
    // `initWithCommander`: reads the connection settings ("connectionSettings"
    // -> "settings": "ipxferto", "ipconto", "index", "ipbufsz") and
    // "showDiagnosticMessages", and lists the outbound batches.
    explicit socketCommander(std::weak_ptr<socketCommandDelegate> commander);
    ~socketCommander() override;
    socketCommander(const socketCommander&) = delete;
    socketCommander& operator=(const socketCommander&) = delete;

    // --- Properties ----------------------------------------------------------
    void setSkipACKCheck(bool on) { skipACKCheck_.store(on); }
    bool skipACKCheck() const { return skipACKCheck_.load(); }
    // The number of the batch that this session built (-1: none). skipACKCheck
    // exempts only that batch from the already-received test; batches of
    // earlier sessions are always tested.
    void setSessionBatchNumber(int n) { sessionBatchNumber_.store(n); }
    int status() const { return status_.load(); }
    // For a session that ended with "transferComplete" not carrying this client. Any thread.
    TransferFailure failure() const;
    std::shared_ptr<AsyncSocket> socket() const;
    std::shared_ptr<socketCommandDelegate> commander() const;
    void setCommander(std::weak_ptr<socketCommandDelegate> commander);
    // The object "transferComplete" carries after an orderly goodbye.
    const void* notificationObject() const { return static_cast<const socketCommander*>(this); }

    // --- Session -------------------------------------------------------------
    // Stores the credentials, picks the server ("serverSettings", or the
    // demonstration server) and starts the session. Returns at once.
    virtual void logon(const std::string& userName, const std::string& password);
    // Opens the connection to host:port and runs the session there.
    virtual void logon(const std::string& host, std::uint16_t port, const std::string& userName,
                       const std::string& password);

    // The log-on line: "login <user> <password> i<version> <index> 0\r\n".
    virtual std::string makeLogonCommand() const;
    // Reads "chk" and up to five numbers into the checkpoint fields.
    virtual bool parseLoginReply(const std::string& text);

    virtual void resetServer();
    virtual void getINIFile();
    virtual void processNetINI(const Bytes& bytes);
    virtual void sendFiles();
    virtual void sendFile(const std::string& path);
    virtual void beginSendingFile(const std::string& path);
    // Deletes the batch in hand, drops it from the list and gives the next name.
    virtual std::optional<std::string> nextFileToSend();
    virtual bool parseSendAck(const std::string& replyLine);
    // The number that follows the first "outbound" in the file's name.
    virtual std::int64_t bzFileNumber(const std::string& path);
    // Has the commander move the messages of batch n (and earlier) to Sent Mail.
    virtual void moveMessagesToSentFolder(std::int64_t batchNumber);
    void goodBye();
    virtual void disconnect();

    virtual int csum(const std::string& path);
    // The names in "outbound" that contain ".bz2", in ascending batch number.
    virtual std::vector<std::string> filesByModDate();
    static const char* statusText(long tag);

    // --- Download (socket_commander_download.cpp) ------------------------------
    virtual void receiveMail();
    // Reads "<name> <size> <count>" (count -1: the rest of a batch held in part).
    virtual bool parseIncomingHeader(const std::string& replyLine);
    // Splits the received batch, hands it to the import, acknowledges it, says goodbye.
    virtual void processInboundFile();
    // Decompresses and splits "inbound/inbound.bz2"; updates "lastDownloadCheckSum".
    virtual bool divideInboundIntoEMLFiles();
    virtual bool divideFile(const std::string& path);
    virtual std::optional<std::vector<inbound::MessageListEntry>> findMessageList(
        const std::string& path);
    virtual std::optional<std::string> writeEML(const std::string& identifier, int fd,
                                                const inbound::MessageListEntry& range);
    std::string inboundDirectory() const;
    // Seconds allowed for the download body of `emails` messages.
    static double bodyTimeout(std::int64_t emails, int transferTimeout);

    // --- Socket callbacks ------------------------------------------------------
    void socketDidConnect(AsyncSocket& s, const std::string& host, std::uint16_t port) override;
    void socketDidWrite(AsyncSocket& s, long tag) override;
    void socketDidRead(AsyncSocket& s, const Bytes& data, long tag) override;
    void socketDidReadPartial(AsyncSocket& s, std::size_t partialLength, long tag) override;
    void socketDidWritePartial(AsyncSocket& s, std::size_t partialLength, long tag) override;
    double socketShouldTimeoutRead(AsyncSocket& s, long tag, double elapsed,
                                   std::size_t bytesDone) override;
    double socketShouldTimeoutWrite(AsyncSocket& s, long tag, double elapsed,
                                    std::size_t bytesDone) override;
    void socketDidDisconnect(AsyncSocket& s, const std::optional<SocketError>& error) override;

    // For tests: the checkpoint fields of the last log-on reply.
    struct CheckPoints {
        std::int64_t server = 0, client = 0, emails = 0, previousSum = 0, iniSum = 0;
    };
    CheckPoints checkPoints() const;
    // For tests: returns once the step running on the client's queue, if any, has returned.
    void waitForQueue() const;

  protected:
    // For a client that keeps only the connection, the log-on and the goodbye:
    // with listBatches false the outbound batches are not listed.
    socketCommander(std::weak_ptr<socketCommandDelegate> commander, bool listBatches);

    // The client's name in the diagnostic line of a log-on.
    virtual const char* logonName() const { return "socketCommander"; }
    // Stores the credentials and opens the connection with a socket on the
    // serial queue `queueLabel`. fresh: a new queue and socket replace any
    // earlier ones; otherwise those are made once and kept.
    void startSession(const std::string& host, std::uint16_t port, const std::string& userName,
                      const std::string& password, const char* queueLabel, bool fresh);
    // The log-on line with this connection index.
    std::string logonLine(int index) const;
    void setStatusValue(int status) { status_.store(status); }
    // The bytes as ASCII text, or none when any byte is not ASCII.
    static std::optional<std::string> asciiText(const Bytes& data);
    // "socket error (<description with capitalised words>), disconnecting".
    static std::string socketErrorLine(const SocketError& error);

    // Download hooks, defined with the download half; called on the queue for
    // the tags 16, 17 and 18.
    void downloadDidWrite(long tag);
    // The server answered the goodbye that followed "ACK": it has the
    // acknowledgement, so the batch no longer needs an "xack".
    void downloadAcknowledgementArrived();
    void downloadDidRead(const Bytes& data, long tag);
    void downloadDidReadPartial(std::size_t partialLength, long tag);
    double downloadShouldTimeoutRead(long tag, double elapsed, std::size_t bytesDone);
    // Keeps what a download body brought so far in "inbound/inbound.bz2" when the
    // connection goes during the body (drop, time-out, cancel, release). Any
    // thread; does nothing outside the body.
    void savePartialDownload();

    // The reply line of a server answer: the ASCII text before the first
    // "\r\n", after any line ends that a split repeated log-on reply left in
    // front of it; none when the bytes are not ASCII.
    static std::optional<std::string> answerLine(const Bytes& data);
    // The fields of a reply line between single spaces; empty fields are kept.
    static std::vector<std::string> splitAtSpaces(const std::string& line);

    // "BYE", with the parts that go out right before it in the same write.
    void sayGoodBye(std::vector<AsyncSocket::WritePart> before);
    // Whether this connection crosses a link device (not the plain network).
    bool isLinkConnection() const;

    // Reports to the commander (from the queue; nothing when it is gone).
    void addStatus(const std::string& line);
    void addDiagnostic(const std::string& line);
    void reportProgress(float fraction);  // directly
    void reportProgressOnMain(float fraction);
    void reportProgressLabel(const std::string& label);  // through the main thread
    // Whether the commander is gone or says it is cancelled.
    bool commanderGoneOrCancelled() const;
    // Posts "transferComplete" on the current thread, with this client or none.
    void postTransferComplete(bool withObject);
    // Cancel check at a completed read or write: reports, posts and stops.
    bool stopIfCancelled();
    // After an upload or a skipped batch: the next batch, the download or the goodbye.
    void continueAfterBatch();
    // Ends the session from the queue as on a connection error (no connection).
    virtual void endWithoutConnection();

    std::string supportDirectory() const;
    std::string outboundDirectory() const;

    // The socket, for the session's own steps (on the queue).
    std::shared_ptr<AsyncSocket> sock() const;
    void write(const std::string& text, double timeout, long tag);
    static AsyncSocket::WritePart part(const std::string& text, long tag);

    // --- Fields (touched on the queue, except where said) -----------------------
    std::string userName, userPassword;
    std::string host_;
    std::uint16_t port_ = 0;
    std::int64_t m_ServerCheckPoint = 0;
    std::int64_t m_ClientCheckPoint = 0;
    std::int64_t m_ServerNumberOfEmails = 0;
    std::int64_t m_ClientPreviousDownloadCheckSum = 0;
    std::int64_t m_ServerIniCheckSum = 0;
    std::vector<std::string> bz2Files;       // names in "outbound"; the first is in hand
    std::int64_t transferFileSize = 0;       // the batch in hand, or the download's size
    std::int64_t runningTransferTotal = 0;   // bytes moved by the transfer in hand
    std::int64_t lastByteCountReceived = 0;  // at the previous time-out; -1: none yet
    int ipTransferTimeout = kDefaultTransferTimeout;
    int ipConnectionTimeout = kDefaultTransferTimeout;
    int connectionType = 0;
    int bufLen = 0;
    bool ignoreError = false;
    bool showDiagnostics = false;
    bool bRepeatedLogin = false;
    // The upload header, written by beginSendingFile together with the batch.
    std::string uploadHeader_;
    // Writes of the batch in hand not yet done; its answer is read after the last.
    int uploadWrites_ = 0;
    // Bytes of the repeated log-on's reply read so far.
    std::string repeatLogonReply_;
    // Bytes of the batch that "inbound.bz2" holds from an earlier session (on the queue).
    std::size_t heldDownload_ = 0;
    bool downloadResume_ = false;  // the header announced the rest of a batch (count -1)
    bool ackWritten_ = false;      // "ACK" of a split batch went out on this connection
    // The body being read: it goes to "inbound/inbound.bz2" piece by piece as it arrives,
    // so memory stays small whatever the batch's size, and what came is always on disk for
    // the next session's resume. Claimed once, by its completion or by the partial save.
    struct DownloadBody {
        std::mutex mutex;
        bool active = false;
        int fd = -1;                          // the file, open for appending
        std::shared_ptr<Bytes> piece;         // filled by the socket
        std::shared_ptr<std::mutex> growing;  // held by the socket while it grows `piece`
        std::size_t held = 0;                 // bytes in the file when the piece began
        std::int64_t total = 0;               // the whole batch's size
        std::size_t received = 0;             // bytes of the piece reported so far
        double timeout = 0;
        std::string path;  // "inbound/inbound.bz2"
    } body_;
    // The largest piece of the body read into memory at a time.
    static constexpr std::size_t kDownloadPiece = 256 * 1024;
    void readNextPiece();

  private:
    std::atomic<int> status_{kStatusCreated};
    std::atomic<bool> reachedServer_{false};
    std::atomic<bool> logonRefused_{false};
    std::atomic<bool> skipACKCheck_{false};
    std::atomic<int> sessionBatchNumber_{-1};
    mutable std::mutex mutex_;  // commander_, socket_, queue_, checkPointsCopy_
    std::weak_ptr<socketCommandDelegate> commander_;
    std::shared_ptr<AsyncSocket> socket_;
    std::shared_ptr<Queue> queue_;
    CheckPoints checkPointsCopy_;
};

}  // namespace zintar
