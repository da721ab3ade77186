// The download half of the transfer client: the request ("xack", "xget"), the
// header, the body with its stall rule, the save of a partial body for the
// next session's resume, the split of the batch into mail files, the hand-off
// to the import, "ACK" and the goodbye.
//
// What stays between sessions: a partial "inbound/inbound.bz2" (resume data)
// and "lastDownloadCheckSum", the size of the last batch split whole while its
// acknowledgement is unconfirmed, which tells a batch whose acknowledgement was
// lost from a fresh one.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <utility>

#include "platform/log.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"
#include "store/app_delegate_shared.h"
#include "transfer/batch_split.h"
#include "transfer/eml_converter.h"
#include "transfer/outbound_bz2.h"
#include "transfer/outbound_files.h"
#include "transfer/socket_commander.h"

namespace zintar {

namespace {

namespace fs = std::filesystem;

const char* const kInboundBz2 = "inbound.bz2";
const char* const kInboundMail = "inbound.Mail";
const char* const kFailedPrefix = "inbound.failed-";
const char* const kDecompressTooLarge = "decompressed batch too large";

std::int64_t inboundLimit() {
    std::int64_t v = UserDefaults::standard().integerForKey(kInboundBatchLimitKey);
    return v > 0 ? v : kDefaultInboundBatchLimit;
}

// Bytes free for us in the folder; none when it cannot be told.
std::optional<std::uint64_t> freeBytes(const std::string& dir) {
    struct statvfs st;
    if (::statvfs(dir.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// A signed decimal number, the whole field; none otherwise.
std::optional<std::int64_t> wholeInteger(const std::string& s) {
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && s[i] == '-') {
        negative = true;
        ++i;
    }
    if (i == s.size() || s.size() - i > 15) return std::nullopt;
    std::int64_t v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        v = v * 10 + (s[i] - '0');
    }
    return negative ? -v : v;
}

// Writes all of it; false with errno's reason (0 bytes written counts as a full disk).
bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = ENOSPC;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void removeIfPresent(const std::string& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

std::string printable(const std::string& s) {
    std::string out;
    for (unsigned char c : s.substr(0, 200)) out.push_back(c >= 0x20 && c < 0x7F ? char(c) : '?');
    return out;
}

}  // namespace

std::string socketCommander::inboundDirectory() const {
    std::string dir = supportDirectory() + "/inbound";
    std::error_code ec;
    if (fs::create_directories(dir, ec))
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    return dir;
}

// --- Start -----------------------------------------------------------------------------

void socketCommander::receiveMail() {
    status_.store(kStatusReceiving);
    reportProgressLabel("receiving mail from server");
    reportProgress(0);
    if (m_ServerNumberOfEmails >= 201) {
        addStatus("--> WARNING");
        addStatus(fmt::format(
            "The server will take a while to process {} messages for delivery, please wait",
            m_ServerNumberOfEmails));
    }
    const std::string partial = inboundDirectory() + "/" + kInboundBz2;
    heldDownload_ = 0;
    // "xack" asks for no answer: it goes out with "xget".
    std::vector<AsyncSocket::WritePart> request;
    if (m_ServerCheckPoint >= 1) {
        auto size = outbound::regularFileSize(partial);
        if (size) {
            // Resume from the bytes really held, whatever the server counted.
            if (*size > 0 && static_cast<std::int64_t>(*size) <= inboundLimit()) {
                heldDownload_ = static_cast<std::size_t>(*size);
                m_ServerCheckPoint = static_cast<std::int64_t>(heldDownload_);
            } else {
                log::line("socketCommander: the partial download cannot be used; starting afresh");
                removeIfPresent(partial);
                m_ServerCheckPoint = 0;
            }
        } else if (UserDefaults::standard().integerForKey(kLastDownloadCheckSumKey) ==
                   m_ServerCheckPoint) {
            // Received and split last time; only the acknowledgement was lost.
            request.push_back(
                part(fmt::format("xack {}\r\n", m_ServerCheckPoint), kTagNoResponseNeeded));
            addStatus("sent xack");
        } else {
            m_ServerCheckPoint = 0;
        }
    }
    request.push_back(
        part(fmt::format("xget {}\r\n", m_ServerCheckPoint), kTagServerCommandReceive));
    if (auto s = sock()) s->writeTogether(std::move(request), ipTransferTimeout);
}

// --- Header ------------------------------------------------------------------------------

bool socketCommander::parseIncomingHeader(const std::string& line) {
    auto parts = splitAtSpaces(line);
    if (parts.size() != 3) {
        addStatus(fmt::format("unable to parse server response {}", log::redact(printable(line))));
        return false;
    }
    log::f("socketCommander: incoming batch {}", printable(parts[0]));
    auto size = wholeInteger(parts[1]);
    auto count = wholeInteger(parts[2]);
    if (!size || !count) {
        addStatus(fmt::format("unable to parse server response {}", log::redact(printable(line))));
        return false;
    }
    transferFileSize = *size;
    downloadResume_ = *count == -1;
    // The count is taken even with a size of 0, so that "nothing waiting" reads as such.
    if (*count != -1 && *count != m_ServerNumberOfEmails) m_ServerNumberOfEmails = *count;
    if (transferFileSize <= 0) return false;
    if (*count != -1) {
        runningTransferTotal = 0;
        return m_ServerNumberOfEmails > 0;
    }
    // The rest of a batch: only sound when we hold its beginning.
    if (m_ServerCheckPoint != 0 && heldDownload_ > 0) return true;
    addStatus("Inconsistent state, aborting transfer and resetting. Try again.");
    removeIfPresent(inboundDirectory() + "/" + kInboundBz2);
    heldDownload_ = 0;
    return false;
}

double socketCommander::bodyTimeout(std::int64_t emails, int transferTimeout) {
    // 1 % of the transfer time-out per message, never less than the time-out;
    // the product is taken as a 32-bit integer.
    const auto product = static_cast<std::int32_t>(static_cast<std::uint32_t>(
        static_cast<std::uint64_t>(emails) * static_cast<std::uint64_t>(transferTimeout)));
    return std::max(static_cast<double>(transferTimeout), static_cast<double>(product) / 100.0);
}

// --- Socket callbacks of the download ----------------------------------------------------

void socketCommander::downloadDidWrite(long tag) {
    if (tag == kTagServerCommandReceive) {
        lastByteCountReceived = -1;
        if (auto s = sock())
            s->readToDelimiter(Bytes{'\r', '\n', '\r', '\n'}, ipTransferTimeout,
                               kTagServerCommandReceive, kMaxReplyLength);
    } else if (tag == kTagAckReceived) {
        // "BYE" went out in the same write (processInboundFile).
        ackWritten_ = true;
    }
}

void socketCommander::downloadAcknowledgementArrived() {
    if (!ackWritten_) return;
    ackWritten_ = false;
    // Remembered only while the acknowledgement may have been lost: kept
    // longer, the size could later "xack" another batch that this client
    // never received.
    UserDefaults::standard().setInteger(kLastDownloadCheckSumKey, 0);
    UserDefaults::standard().synchronize();
}

void socketCommander::downloadDidRead(const Bytes& data, long tag) {
    if (tag == kTagServerCommandReceive) {
        auto line = answerLine(data);
        if (!line || !parseIncomingHeader(*line)) {
            if (!line) addStatus("unable to parse server response (not text)");
            addStatus(m_ServerNumberOfEmails == 0 ? "no incoming mail"
                                                  : "failed to parse the server command");
            disconnect();
            postTransferComplete(false);
            return;
        }
        const bool resume = downloadResume_;
        const std::string dir = inboundDirectory();
        const std::string partial = dir + "/" + kInboundBz2;
        if (!resume) {
            // The server starts the batch over: what we held is of no use now.
            heldDownload_ = 0;
            removeIfPresent(partial);
        }
        const std::size_t held = heldDownload_;
        const std::int64_t total = static_cast<std::int64_t>(held) + transferFileSize;
        const std::int64_t limit = inboundLimit();
        auto space = freeBytes(dir);
        if (total > limit || (space && static_cast<std::uint64_t>(total) > *space)) {
            addStatus(total > limit
                          ? fmt::format("--> The incoming mail ({} bytes) is larger than the limit "
                                        "of {} bytes; it stays on the server",
                                        total, limit)
                          : fmt::format("--> Not enough free space for the incoming mail ({} "
                                        "bytes); it stays on the server",
                                        total));
            disconnect();
            postTransferComplete(false);
            return;
        }
        // A batch is on its way: the last one's acknowledgement is settled by now
        // (acknowledged, or served again), and a size alone must never
        // acknowledge a different batch later.
        UserDefaults::standard().setInteger(kLastDownloadCheckSumKey, 0);
        UserDefaults::standard().synchronize();

        addStatus(fmt::format("server has sent {} message(s)", m_ServerNumberOfEmails));
        // The bytes still to come: the announced size is what follows the bytes held.
        addStatus(fmt::format("incoming file size is {}.", transferFileSize));
        const double timeout = bodyTimeout(m_ServerNumberOfEmails, ipTransferTimeout);

        // The body goes behind the bytes held, straight to the file.
        const int fd = ::open(partial.c_str(),
                              O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            log::f("socketCommander: cannot save the incoming batch: {}", std::strerror(errno));
            addStatus("--> The incoming mail could not be saved; it stays on the server");
            goodBye();
            return;
        }
        {
            std::lock_guard lk(body_.mutex);
            body_.active = true;
            body_.fd = fd;
            body_.growing = std::make_shared<std::mutex>();
            body_.held = held;
            body_.total = total;
            body_.timeout = timeout;
            body_.path = partial;
        }
        heldDownload_ = 0;
        runningTransferTotal = static_cast<std::int64_t>(held);
        reportProgressOnMain(static_cast<float>(held) / static_cast<float>(total));
        readNextPiece();
        return;
    }

    if (tag != kTagReceivingFile) return;
    bool whole = false;
    int failure = 0;
    int fd = -1;
    {
        std::lock_guard lk(body_.mutex);
        if (!body_.active) return;
        const Bytes& piece = body_.piece ? *body_.piece : Bytes();
        if (writeAll(body_.fd, piece.data(), piece.size())) {
            body_.held += piece.size();
            body_.received = 0;
            body_.piece.reset();
            whole = static_cast<std::int64_t>(body_.held) >= body_.total;
        } else {
            failure = errno ? errno : EIO;
        }
        if (whole || failure) {
            // Claimed: the file is closed here, not by a partial save.
            body_.active = false;
            body_.piece.reset();
            fd = std::exchange(body_.fd, -1);
        }
    }
    if (!whole && !failure) {
        readNextPiece();
        return;
    }
    const bool synced = ::fsync(fd) == 0;
    if (!failure && !synced) failure = errno ? errno : EIO;
    ::close(fd);
    if (failure) {
        // What is in the file is a beginning of the batch: the next session resumes it.
        log::f("socketCommander: cannot save the incoming batch: {}", std::strerror(failure));
        addStatus(failure == ENOSPC || failure == EDQUOT
                      ? "--> The disk is full: the incoming mail could not be saved; it stays on "
                        "the server"
                      : "--> The incoming mail could not be saved; it stays on the server");
        goodBye();
        return;
    }
    reportProgressOnMain(1.0f);
    processInboundFile();
}

void socketCommander::readNextPiece() {
    auto piece = std::make_shared<Bytes>();
    std::shared_ptr<std::mutex> growing;
    std::size_t length = 0;
    double timeout = 0;
    {
        std::lock_guard lk(body_.mutex);
        if (!body_.active) return;
        length = static_cast<std::size_t>(std::min<std::int64_t>(
            kDownloadPiece, body_.total - static_cast<std::int64_t>(body_.held)));
        body_.piece = piece;
        body_.received = 0;
        growing = body_.growing;
        timeout = body_.timeout;
    }
    // The piece grows as the bytes come, under `growing`, which a partial save holds while it
    // reads.
    if (auto s = sock()) s->readLength(length, piece, 0, timeout, kTagReceivingFile, growing);
}

void socketCommander::downloadDidReadPartial(std::size_t partialLength, long tag) {
    if (commanderGoneOrCancelled()) {
        // Cancelled while bytes arrive: close at once (what came is kept for resume).
        log::line("socketCommander: cancelled during a read; closing");
        disconnect();
        return;
    }
    if (tag != kTagReceivingFile) return;
    std::int64_t total = 0;
    {
        std::lock_guard lk(body_.mutex);
        if (!body_.active) return;
        body_.received += partialLength;
        total = body_.total;
    }
    runningTransferTotal += static_cast<std::int64_t>(partialLength);
    if (total > 0)
        reportProgressOnMain(static_cast<float>(runningTransferTotal) / static_cast<float>(total));
}

double socketCommander::downloadShouldTimeoutRead(long tag, double elapsed, std::size_t bytesDone) {
    std::size_t held = 0;
    {
        std::lock_guard lk(body_.mutex);
        held = body_.held;
    }
    const auto now = static_cast<std::int64_t>(held + bytesDone);
    // The first time-out always grants more (the server may take a while to start); after
    // that, a window must bring what a working link brings.
    const std::int64_t moved = lastByteCountReceived == -1 ? -1 : now - lastByteCountReceived;
    if (moved == -1 || moved >= kMinimumBytesPerExtension) {
        lastByteCountReceived = now;
        log::f("socketCommander: download still moving at {} bytes; {} s more", now,
               kTransferExtension);
        return kTransferExtension;
    }
    if (moved > 0) {
        // A trickle would hold the paid call open without end: what came is kept.
        log::f("socketCommander: download trickles at {} bytes ({} in the last {} s)", now, moved,
               kTransferExtension);
        addStatus(fmt::format(
            "--> The server sends too slowly ({} bytes in the last {} seconds); what came is "
            "kept for the next session",
            moved, static_cast<int>(kTransferExtension)));
        return 0;
    }
    // Stood still for a whole period: the close that follows keeps what came.
    log::f("socketCommander: download stalled at {} bytes", now);
    return 0;
}

void socketCommander::savePartialDownload() {
    std::shared_ptr<Bytes> piece;
    std::shared_ptr<std::mutex> growing;
    std::size_t n = 0, held = 0;
    int fd = -1;
    std::string path;
    {
        std::lock_guard lk(body_.mutex);
        if (!body_.active) return;
        body_.active = false;
        piece = std::move(body_.piece);
        growing = std::move(body_.growing);
        fd = std::exchange(body_.fd, -1);
        n = body_.received;
        held = body_.held;
        path = body_.path;
    }
    // The socket may still be placing bytes behind these; it does not move them meanwhile.
    {
        std::unique_lock<std::mutex> still;
        if (growing) still = std::unique_lock(*growing);
        n = piece ? std::min(n, piece->size()) : 0;
        if (n > 0 && !writeAll(fd, piece->data(), n)) {
            log::f("socketCommander: cannot keep the last part of the download: {}",
                   std::strerror(errno));
            n = 0;
        }
    }
    ::fsync(fd);
    ::close(fd);
    if (held + n == 0) {
        log::line("can't save the buffer!");
        removeIfPresent(path);
        return;
    }
    log::f("socketCommander: kept {} bytes of the incoming batch for the next session",
           held + n);
}

// --- Split and hand-off ------------------------------------------------------------------

void socketCommander::processInboundFile() {
    if (commanderGoneOrCancelled()) {
        goodBye();
        return;
    }
    if (!divideInboundIntoEMLFiles()) {
        // No acknowledgement: the server keeps the batch.
        goodBye();
        return;
    }
    if (auto* app = AppDelegate_Shared::shared()) {
        std::weak_ptr<socketCommandDelegate> weak;
        {
            std::lock_guard lk(mutex_);
            weak = commander_;
        }
        mainQueue().async([app, weak] {
            importReceivedMail(*app, [app, weak](const ImportReport& report) {
                auto c = weak.lock();
                if (!c) return;
                if (report.failed > 0)
                    c->addStringToStatus(unreadableMailLine(static_cast<std::size_t>(report.failed),
                                                            failedInboundDirectory(*app)));
                if (auto line = notFiledMailLine(report)) c->addStringToStatus(*line);
            });
        });
    }
    // Nothing answers "ACK": the goodbye follows it in the same write.
    sayGoodBye({part("ACK\r\n", kTagAckReceived)});
}

bool socketCommander::divideInboundIntoEMLFiles() {
    const std::string dir = inboundDirectory();
    const std::string bz2 = dir + "/" + kInboundBz2;
    const std::string mail = dir + "/" + kInboundMail;
    auto& defaults = UserDefaults::standard();

    // A batch that cannot be split is set aside (the latest one only) and fetched
    // afresh next time, rather than resumed on bytes that can never split.
    auto setAside = [&] {
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().filename().string().rfind(kFailedPrefix, 0) == 0) {
                std::error_code rec;
                fs::remove(it->path(), rec);
            }
        }
        const std::string stem = fmt::format("{}/{}{}", dir, kFailedPrefix, std::time(nullptr));
        if (std::rename(bz2.c_str(), (stem + ".bz2").c_str()) != 0) removeIfPresent(bz2);
        if (outbound::exists(mail) && std::rename(mail.c_str(), (stem + ".Mail").c_str()) != 0)
            removeIfPresent(mail);
        defaults.setInteger(kLastDownloadCheckSumKey, 0);
        defaults.synchronize();
    };

    removeIfPresent(mail);  // a leftover of an interrupted split
    const std::int64_t limit = inboundLimit();
    std::string error;
    if (!bzip2DecompressFile(bz2, mail, static_cast<unsigned long long>(limit), &error)) {
        log::f("socketCommander: the incoming batch does not decompress: {}", error);
        if (error == kDecompressTooLarge)
            addStatus(
                fmt::format("--> The incoming mail is larger than the limit of {} bytes "
                            "uncompressed; it stays on the server",
                            limit));
        else
            addStatus("An error occurred, incoming file is corrupted");
        setAside();
        return false;
    }
    if (!divideFile(mail)) {
        addStatus("An error occurred, incoming file is corrupted?");
        setAside();
        return false;
    }
    auto size = outbound::regularFileSize(bz2);
    defaults.setInteger(kLastDownloadCheckSumKey, size ? static_cast<std::int64_t>(*size) : 0);
    defaults.synchronize();
    removeIfPresent(bz2);
    removeIfPresent(mail);
    return true;
}

bool socketCommander::divideFile(const std::string& path) {
    std::vector<std::string> written;
    std::string why;
    if (!inbound::divideFile(path, inboundDirectory(), &written, &why)) {
        if (why == "failed to find the message list in the incoming file") addStatus(why);
        log::f("socketCommander: the incoming batch does not split: {}", why);
        return false;
    }
    log::f("socketCommander: {} mail file(s) split from the incoming batch", written.size());
    return true;
}

std::optional<std::vector<inbound::MessageListEntry>> socketCommander::findMessageList(
    const std::string& path) {
    std::string why;
    auto list = inbound::findMessageList(path, &why);
    if (!list && why == "failed to find the message list in the incoming file") addStatus(why);
    return list;
}

std::optional<std::string> socketCommander::writeEML(const std::string& identifier, int fd,
                                                     const inbound::MessageListEntry& range) {
    std::string why;
    auto name =
        inbound::writeEML(inboundDirectory(), identifier, fd, range.offset, range.length, &why);
    if (!name) log::f("socketCommander: {}", why);
    return name;
}

}  // namespace zintar
