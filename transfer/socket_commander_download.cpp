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
#include <cstdint>
#include <ctime>
#include <filesystem>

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
    heldDownload_ = std::make_shared<Bytes>();
    // "xack" asks for no answer: it goes out with "xget".
    std::vector<AsyncSocket::WritePart> request;
    if (m_ServerCheckPoint >= 1) {
        auto size = outbound::regularFileSize(partial);
        if (size) {
            // Resume from the bytes really held, whatever the server counted.
            std::string bytes;
            if (static_cast<std::int64_t>(*size) <= inboundLimit() &&
                paths::readFile(partial, bytes, static_cast<std::size_t>(inboundLimit()))) {
                heldDownload_->assign(bytes.begin(), bytes.end());
                m_ServerCheckPoint = static_cast<std::int64_t>(heldDownload_->size());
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
    if (m_ServerCheckPoint != 0 && heldDownload_ && !heldDownload_->empty()) return true;
    addStatus("Inconsistent state, aborting transfer and resetting. Try again.");
    removeIfPresent(inboundDirectory() + "/" + kInboundBz2);
    heldDownload_.reset();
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
            heldDownload_ = std::make_shared<Bytes>();
            removeIfPresent(partial);
        }
        const std::size_t held = heldDownload_ ? heldDownload_->size() : 0;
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

        // The buffer grows as the bytes come, not to the size the server announced; the
        // socket grows it under `growing`, which a partial save holds while it reads.
        auto bytes = heldDownload_ ? std::move(heldDownload_) : std::make_shared<Bytes>();
        heldDownload_.reset();
        auto growing = std::make_shared<std::mutex>();
        {
            std::lock_guard lk(body_.mutex);
            body_.active = true;
            body_.data = bytes;
            body_.growing = growing;
            body_.held = held;
            body_.total = total;
            body_.received = 0;
            body_.path = partial;
        }
        runningTransferTotal = static_cast<std::int64_t>(held);
        reportProgressOnMain(static_cast<float>(held) / static_cast<float>(total));
        if (auto s = sock())
            s->readLength(static_cast<std::size_t>(transferFileSize), bytes, held, timeout,
                          kTagReceivingFile, growing);
        return;
    }

    if (tag != kTagReceivingFile) return;
    std::shared_ptr<Bytes> bytes;
    {
        std::lock_guard lk(body_.mutex);
        if (!body_.active) return;
        body_.active = false;
        bytes = std::move(body_.data);
    }
    reportProgressOnMain(1.0f);
    if (!bytes || bytes->empty()) {
        addStatus("Invalid incoming file?");
        disconnect();
        postTransferComplete(false);
        return;
    }
    const std::string path = inboundDirectory() + "/" + kInboundBz2;
    std::string error;
    if (!paths::atomicWriteFile(
            path, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
            &error)) {
        log::f("socketCommander: cannot save the incoming batch: {}", error);
        addStatus("--> The incoming mail could not be saved; it stays on the server");
        goodBye();
        return;
    }
    bytes.reset();
    processInboundFile();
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
    std::shared_ptr<Bytes> bytes;
    std::shared_ptr<std::mutex> growing;
    std::size_t n = 0;
    std::string path;
    {
        std::lock_guard lk(body_.mutex);
        if (!body_.active) return;
        body_.active = false;
        bytes = std::move(body_.data);
        growing = std::move(body_.growing);
        n = body_.held + body_.received;
        path = body_.path;
    }
    if (!bytes || n == 0) {
        log::line("can't save the buffer!");
        return;
    }
    // The socket may still be placing bytes behind these; it does not move them meanwhile.
    std::unique_lock<std::mutex> still;
    if (growing) still = std::unique_lock(*growing);
    n = std::min(n, bytes->size());
    std::string error;
    if (paths::atomicWriteFile(
            path, std::string_view(reinterpret_cast<const char*>(bytes->data()), n), &error))
        log::f("socketCommander: kept {} bytes of the incoming batch for the next session", n);
    else
        log::f("socketCommander: cannot keep the partial download: {}", error);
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
                if (c && report.failed > 0)
                    c->addStringToStatus(unreadableMailLine(static_cast<std::size_t>(report.failed),
                                                            failedInboundDirectory(*app)));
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
