#pragma once
// The outbound batch: every Outbox message becomes a mail file, the files and
// the waiting control messages are framed into "outbound.Mail" ("<name>
// <size>\n" and the bytes, then at most one poll block for the remote
// accounts), and that is compressed with bzip2 into outbound<N>.bz2 for the
// transfer client. Messages whose mail file is over the outgoing limit are
// held back as big mail for the user's decision. The server's acknowledgement
// moves the batch's messages to "Sent Mail"; a failed upload or a cancel puts
// them back in the queue.
//
// The mail session owns one builder per session. Threads: the conversion,
// processMail, addFetchedAccounts, compressFile and cleanupOutboundFiles run
// on the session's worker thread and hand every store read and change to the
// main queue (and wait); concatenateBigMailFiles, removeBigFiles,
// moveMessagesToSentFolder, resetOutboundQueue and showAttachmentWarning run
// on the main thread. Progress and status lines go to the commander on the
// main queue without waiting. Nothing of a mail file, a batch or the poll
// requests is ever written to the log.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "link/commander.h"
#include "platform/value.h"
#include "store/app_delegate_shared.h"
#include "transfer/mime_writer.h"

namespace zintar {

inline constexpr const char* kOutboundMailFileName = "outbound.Mail";
inline constexpr const char* kAttachmentFailureTitle = "Attachment failure";
inline constexpr const char* kAttachmentFailureMessage =
    "One or more attachments weren't able to be added to a message; these messages remain in "
    "the outbox.";

// The session log's line when the batch cannot be built for lack of space; the session then
// ends before it connects, and what was made is settled by the next session.
inline constexpr const char* kDiskFullBuildLine =
    "--> the disk is full: the outbound mail cannot be prepared and stays in the outbox. Free "
    "some space and send again.";

// One message held back as big mail in this session.
struct BigMailEntry {
    std::string Subject;
    std::uint64_t Size = 0;  // of its mail file, in bytes
    std::string Path;        // <AppSupport>/outbound/temp<i>.xeml
    RowId ID = 0;            // the message's row in the store
    // {"Subject", "Size", "Path", "ID"}
    Dict toDictionary() const;
};

class OutboundBatchBuilder {
  public:
    struct Hooks {
        // The "Attachment failure" alert (texts above, one "Ok" button); main thread.
        std::function<void()> showAttachmentWarning;
        // The session goes on to connect; called on the worker thread at the end of
        // processMail unless the session was cancelled or the compression failed.
        std::function<void()> startConnectionProcess;
        // The disk is full: the session ends without connecting (worker thread).
        std::function<void()> endWithoutConnecting;
    };

    // A commander that has gone away counts as a cancel. `showDiagnostics` gates the
    // diagnostic status lines (the session copies "showDiagnosticMessages").
    OutboundBatchBuilder(AppDelegate_Shared& app, std::weak_ptr<socketCommandDelegate> commander,
                         bool showDiagnostics, Hooks hooks = {});

    // --- The session's fields ------------------------------------------------------
    // This session's batch number; -1 until an operation needed it.
    std::int32_t outboundIndex() const { return outboundIndex_.load(); }
    std::vector<BigMailEntry> bigMailArray() const;
    bool skipACKCheck() const { return skipACKCheck_.load(); }
    // A file or the store could not be written for lack of space in this session.
    bool diskFull() const { return diskFull_.load(); }
    void setSkipACKCheck(bool on) { skipACKCheck_.store(on); }

    // --- Operations ----------------------------------------------------------------
    // The next batch number: "nextOutboundFileIndex", skipping numbers whose batch file
    // still exists; with `advance` the following number is stored at once.
    std::int32_t findOutboundIndex(bool advance);
    // Worker thread. True when at least one message became big mail.
    bool convertOutboxMessages();
    // Worker thread. Appends every waiting mail file (names with ".eml") to "outbound.Mail"
    // and deletes them; false when the batch could not be written (nothing is deleted then).
    bool concatenateEMLFiles();
    // Main thread: the user sends the big mail. False when it could not be added; its
    // messages then go back to the queue (status 0) and their files are removed.
    bool concatenateBigMailFiles();
    // Main thread: the user declined the big mail.
    void removeBigFiles();
    // Main thread: the user left the entry at `index` out of the batch (the big-mail
    // prompt's "Skip"); false when there is no such entry.
    bool removeBigMailEntry(std::size_t index);
    // Worker thread: poll requests, compression, then startConnectionProcess.
    void processMail();
    // Worker thread: appends the poll block when remote collection is on. False only when
    // a block was due and could not be written.
    bool addFetchedAccounts(const std::string& outboundMailPath);
    // bzip2 of the file, streamed, written under a temporary name and renamed into place.
    bool compressFile(const std::string& from, const std::string& to);
    // After a cancel or declined big mail: removes this session's files and returns its
    // messages to the queue.
    void cleanupOutboundFiles();
    // Main thread: batch N was acknowledged.
    void moveMessagesToSentFolder(std::int32_t N);
    // Main thread: the upload of the named batch file failed.
    void resetOutboundQueue(const std::string& batchFileName);
    // Main thread.
    void showAttachmentWarning();

    // What a build or an upload that stopped without warning left behind is settled,
    // before anything is converted: batches the server acknowledged have their messages
    // moved to "Sent Mail"; the leftovers of an interrupted build are finished (its batch
    // file is whole) or discarded (its control messages back to their files, its messages
    // converted again); batches whose requests could not be put back before are tried
    // again; messages of a batch that is gone return to the queue. `report` gets the lines
    // for the session log. False when "outbound.Mail" is still there (it could not be set
    // aside): no batch may be built on it. Any thread (the store work runs on the main
    // queue), while no session runs.
    static bool recoverInterruptedWork(AppDelegate_Shared& app,
                                       const std::function<void(const std::string&)>& report = {});

    // The outbound folder and the path of batch N there.
    std::string outboundDirectory() const;
    std::string batchPath(std::int64_t N) const;

  private:
    struct MessageWork;
    bool isCancelled();
    void statusLine(const std::string& line);
    void diagnostic(const std::string& line);
    void progress(float fraction, const std::string& label);
    std::int32_t batchNumber();
    bool save(const char* failureLine);
    // Notes a failed write whose reason (our writers give strerror's text) is a full disk.
    void noteWriteFailure(const std::string& error);
    // What the conversion of one message leaves its message with, and the file it wrote.
    struct StatusChange {
        RowId id = 0;
        int status = 0;
        std::int64_t fileNum = -1;
        std::string file;
    };
    // Main queue: the statuses of one conversion, saved together. When they cannot be
    // saved, the files go and the messages stay queued. True when saved.
    bool saveStatuses(std::vector<StatusChange>& changes);
    void forgetBigMail(RowId id);
    // Clears the record of the build in progress when it is this session's.
    void endBuildRecord();
    bool convertOne(const MessageWork& work, int& nameCounter, std::int64_t byteLimit,
                    std::vector<StatusChange>& changes, bool& attachmentFailed, bool& cancelled);
    void cancelConversion();
    // Queues again the outbox's messages whose batch file is gone.
    void requeueMessagesOfGoneBatches(const Mailbox& outbox);

    AppDelegate_Shared& app_;
    std::weak_ptr<socketCommandDelegate> commander_;
    bool showDiagnostics_;
    Hooks hooks_;
    std::atomic<std::int32_t> outboundIndex_{-1};
    std::atomic<bool> skipACKCheck_{false};
    std::atomic<bool> diskFull_{false};
    mutable std::mutex mutex_;            // guards the two lists below
    std::vector<BigMailEntry> bigMail_;   // bigMailArray
    std::vector<std::string> tempFiles_;  // mail files this session wrote
};

// What became of a batch that was not to be sent, whose requests to the service (size
// limit, SMS notices, big-mail requests, purge) were put back into the outbound folder.
enum class PutBackOutcome {
    Done,         // every request is back; the file is gone
    Damaged,      // part of the file could not be read: the requests before it are back and
                  // the file is gone (it would never read better)
    Held,         // none could be put back (a full disk): the file is kept under a held name
                  // that nothing builds on or sends, for the next recovery to try again
    KeptInPlace,  // the file could not even be set aside: it stays as it is
};
struct PutBackResult {
    PutBackOutcome outcome = PutBackOutcome::Done;
    std::string what;  // the file, for the session log
    bool compressed = false;
    int error = 0;  // errno, for Held and KeptInPlace
};

// Puts the requests of "outbound.Mail", of a compressed batch outbound<N>.bz2, or of a held
// file back into the folder they lie in, so that they go with the next batch (a request of
// the same kind written since is newer and stays), then removes the file.
PutBackResult putBackRequestsAndRemove(const std::string& path);
// The session log's line for an outcome the user must hear of.
std::optional<std::string> putBackStatusLine(const PutBackResult& result);

}  // namespace zintar
