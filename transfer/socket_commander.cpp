/*
 * Drives a mail session as a chain of tagged socket operations: a finished write in socketDidWrite
 * asks for the reply, and the reply in socketDidRead picks the next command. The usual path is
 * log-on, an optional server reset, the Net.Ini check, the waiting batches, the download and BYE.
 * The log-on reply supplies the check points and counts that sendFile and sendFiles decide by, so
 * it has to be parsed first. The socket, queue and commander pointers are shared between threads
 * under mutex_. Batches are recorded in the user defaults while in flight and once acknowledged,
 * so that a later session can pick up after an interruption.
 */
#include "transfer/socket_commander.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "platform/bundle.h"
#include "platform/log.h"
#include "platform/notification_center.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"
#include "store/app_delegate_shared.h"
#include "transfer/csum.h"
#include "transfer/outbound_batch.h"
#include "transfer/outbound_bz2.h"
#include "transfer/outbound_files.h"

namespace zintar {

namespace {

const char* const kQueueLabel = "com.brovik.MyQueue";
const char* const kNetIni = "Net.Ini";
const char* const kNetIniBz2 = "Net.Ini.bz2";
const char* const kNetTempIni = "Net_temp.Ini";
const char* const kNetBackup = "Net.backup";

// A time-out setting in seconds; missing, 0 or less (or beyond a day) means the default.
int settingSeconds(const char* key, const Value& v) {
    std::int64_t n = v.toInt();
    if (n <= 0 || n > 24 * 3600) {
        log::f("{} is {}, using {} seconds", key, n, kDefaultTransferTimeout);
        return kDefaultTransferTimeout;
    }
    return static_cast<int>(n);
}

// The reply line: the text before the first "\r\n" (all of it when there is none).
std::string replyLine(const std::string& text) {
    auto p = text.find("\r\n");
    return p == std::string::npos ? text : text.substr(0, p);
}

// Leading blanks skipped, reading stops at the first non-digit; 0 when there is no number.
std::int64_t leadingInteger(const std::string& s) {
    // Text such as " 42abc" gives 42 and "-5" gives -5. A sign with no digit after it gives 0.
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
    std::int64_t v = 0;
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
        // While v is at most (INT64_MAX - 9) / 10, v * 10 plus a digit up to 9 still fits, so the
        // next line cannot overflow.
        if (v > (INT64_MAX - 9) / 10) break;  // bounded: a longer number is cut
        v = v * 10 + (s[i] - '0');
    }
    return negative ? -v : v;
}

// A whole decimal number from 1 to max, or none.
std::optional<std::int64_t> strictSize(const std::string& s, std::int64_t max) {
    // Eighteen digits stay below INT64_MAX, so the sum needs no overflow test. Leading zeros count
    // towards the eighteen.
    if (s.empty() || s.size() > 18) return std::nullopt;
    std::int64_t v = 0;
    for (char c : s) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        v = v * 10 + (c - '0');
    }
    if (v < 1 || v > max) return std::nullopt;
    return v;
}

// "read operation timed out" -> "Read Operation Timed Out".
std::string capitalizedWords(const std::string& text) {
    std::string out = text;
    bool start = true;
    for (char& c : out) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            start = true;
        } else {
            if (start) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            start = false;
        }
    }
    return out;
}

std::string lastComponent(const std::string& path) {
    auto p = path.rfind('/');
    return p == std::string::npos ? path : path.substr(p + 1);
}

// lstat does not follow links, so a dangling symlink counts as present and blocks moveFile as
// well.
bool fileExists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// A plain rename would replace the target without a word. Because this refuses, processNetINI has
// to clear the way for the new file before it moves it in.
bool moveFile(const std::string& from, const std::string& to) {
    // Like a file manager's move: the target must not exist yet.
    if (fileExists(to)) return false;
    return std::rename(from.c_str(), to.c_str()) == 0;
}

void removeIfPresent(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

// Decompresses a bzip2 file (all of its streams) into another, stopping with a
// failure once the output would pass maxOut bytes.
bool bunzipFile(const std::string& from, const std::string& to, std::uint64_t maxOut,
                std::string& error) {
    // bzip2DecompressFile creates its target with O_EXCL, so a file left by an interrupted run
    // would make it fail.
    removeIfPresent(to);
    return bzip2DecompressFile(from, to, maxOut, &error);
}

}  // namespace

// --- Creation ----------------------------------------------------------------

socketCommander::socketCommander(std::weak_ptr<socketCommandDelegate> commander)
    : socketCommander(std::move(commander), true) {}

// With `listBatches` the upload list is taken from the outbound folder here. sendFiles works from
// that list and does not look at the folder again.
socketCommander::socketCommander(std::weak_ptr<socketCommandDelegate> commander, bool listBatches)
    : commander_(std::move(commander)) {
    auto& defaults = UserDefaults::standard();
    const Value settings = defaults.dictionaryForKey("connectionSettings")["settings"];
    ipTransferTimeout = settingSeconds("ipxferto", settings["ipxferto"]);
    ipConnectionTimeout = settingSeconds("ipconto", settings["ipconto"]);
    connectionType = static_cast<int>(settings["index"].toInt());
    std::int64_t bufsz = settings["ipbufsz"].toInt();
    // Sizes from 1 byte to 64 MiB are accepted; anything else becomes 0, for which
    // socketDidConnect leaves the socket's buffer size alone.
    bufLen = bufsz > 0 && bufsz <= (64 << 20) ? static_cast<int>(bufsz) : 0;
    showDiagnostics = defaults.boolForKey(kShowDiagnosticMessagesKey);
    if (listBatches) bz2Files = filesByModDate();
    lastByteCountReceived = 0;
    if (showDiagnostics) addStatus(fmt::format("ipxferto is {}", ipTransferTimeout));
}

// The socket is moved out under the lock but detached after it is released, because callbacks take
// mutex_ themselves through sock() and commander().
socketCommander::~socketCommander() {
    savePartialDownload();
    std::shared_ptr<AsyncSocket> s;
    {
        std::lock_guard lk(mutex_);
        s = std::move(socket_);
    }
    if (s) s->detach();
}

std::shared_ptr<AsyncSocket> socketCommander::socket() const {
    std::lock_guard lk(mutex_);
    return socket_;
}

// An empty block run with sync on the serial queue returns once the blocks queued before it have
// finished. On the queue itself that would wait for its own caller for ever, hence the isCurrent
// test.
void socketCommander::waitForQueue() const {
    std::shared_ptr<Queue> queue;
    {
        std::lock_guard lk(mutex_);
        queue = queue_;
    }
    if (queue && !queue->isCurrent()) queue->sync([] {});
}

std::shared_ptr<AsyncSocket> socketCommander::sock() const {
    return socket();
}

// The pointer returned keeps the commander alive for the length of the caller's use; it is null
// when the owner has let go of it.
std::shared_ptr<socketCommandDelegate> socketCommander::commander() const {
    std::lock_guard lk(mutex_);
    return commander_.lock();
}

void socketCommander::setCommander(std::weak_ptr<socketCommandDelegate> commander) {
    std::lock_guard lk(mutex_);
    commander_ = std::move(commander);
}

// The copy is filled in one go under mutex_ by parseLoginReply, so another thread gets five values
// of the same reply and not a mix of two. What sendFile later does to m_ClientCheckPoint does not
// show in it.
socketCommander::CheckPoints socketCommander::checkPoints() const {
    std::lock_guard lk(mutex_);
    return checkPointsCopy_;
}

const char* socketCommander::statusText(long tag) {
    switch (tag) {
        case kTagNoResponseNeeded:
            return "NoResponseNeeded";
        case kTagUnconnected:
            return "unconnected";
        case kTagLogon:
            return "logon";
        case kTagServerCommandSend:
            return "serverCommandSend";
        case kTagSentFile:
            return "sentFile";
        case kTagAckSend:
            return "ackSend";
        case kTagRepeatLogon:
            return "repeatLogon";
        case kTagServerCommandReceive:
            return "serverCommandReceive";
        case kTagReceivingFile:
            return "receivingFile";
        case kTagAckReceived:
            return "ackReceived";
        case kTagLogoff:
            return "logoff";
        case kTagLogoffAck:
            return "logoffAck";
        case kTagRequestNetINI:
            return "requestNetINI";
        case kTagDownloadingNetINISize:
            return "downloadingNetINISize";
        case kTagDownloadingNetINI:
            return "downloadingNetINI";
        case kTagServerReset:
            return "serverReset";
        case kTagServerResetACK:
            return "serverResetACK";
        default:
            return "Unknown";
    }
}

// --- Reports -------------------------------------------------------------------

void socketCommander::addStatus(const std::string& line) {
    if (auto c = commander()) c->addStringToStatus(line);
}

void socketCommander::addDiagnostic(const std::string& line) {
    if (showDiagnostics) addStatus(line);
}

void socketCommander::reportProgress(float fraction) {
    if (auto c = commander()) c->setProgress(fraction);
}

// The block holds a weak pointer and the number, not this client: it neither keeps the commander
// alive nor needs the client to exist when it runs. reportProgress, by contrast, calls the
// commander on the caller's own thread.
void socketCommander::reportProgressOnMain(float fraction) {
    std::weak_ptr<socketCommandDelegate> weak;
    {
        std::lock_guard lk(mutex_);
        weak = commander_;
    }
    mainQueue().async([weak, fraction] {
        if (auto c = weak.lock()) c->setProgress(fraction);
    });
}

void socketCommander::reportProgressLabel(const std::string& label) {
    std::weak_ptr<socketCommandDelegate> weak;
    {
        std::lock_guard lk(mutex_);
        weak = commander_;
    }
    mainQueue().async([weak, label] {
        if (auto c = weak.lock()) c->setProgressLabel(label);
    });
}

bool socketCommander::commanderGoneOrCancelled() const {
    auto c = commander();
    return !c || c->isCancelled();
}

// The answered log-off in socketDidRead passes true. Early endings such as a refused log-on, a
// cancel or a socket error pass false and post without an object.
void socketCommander::postTransferComplete(bool withObject) {
    // Observers may release this client; it stays alive until we return.
    auto self = shared_from_this();
    NotificationCenter::defaultCenter().post(kTransferCompleteNotification,
                                             withObject ? notificationObject() : nullptr);
}

// True means that the session is over and the caller must return at once, without another read or
// write. Both data callbacks ask this before they start the next step, so a cancel takes effect
// between two operations.
bool socketCommander::stopIfCancelled() {
    if (!commanderGoneOrCancelled()) return false;
    // The owner disconnected already (an orderly disconnect, such as "Continue
    // later"): that posts no "transferComplete", also not from a callback that was
    // running while it happened.
    if (!socket()) return true;
    if (commander()) addStatus("cancelling mail transfer.");
    log::line("socketCommander: the commander is gone or cancelled; ending the session");
    // disconnect comes before the notification, so an observer finds the session closed and a
    // second call of this method stops at the socket test above.
    disconnect();
    postTransferComplete(false);
    return true;
}

TransferFailure socketCommander::failure() const {
    // Asked first, because a refusal by the server also has reachedServer_ set and would otherwise
    // be taken for an interruption.
    if (logonRefused_.load()) return TransferFailure::LogonRefused;
    return reachedServer_.load() ? TransferFailure::Interrupted
                                 : TransferFailure::ServerUnreachable;
}

// Ends a session for which no connection was started. startSession runs it on the queue, so the
// notification does not come from inside the caller's log-on call.
void socketCommander::endWithoutConnection() {
    status_.store(kStatusClosing);
    postTransferComplete(false);
}

// --- Paths ---------------------------------------------------------------------

std::string socketCommander::supportDirectory() const {
    if (auto* app = AppDelegate_Shared::shared()) return app->applicationSupportDirectory();
    return paths::applicationSupportDirectory();
}

std::string socketCommander::outboundDirectory() const {
    return supportDirectory() + "/outbound";
}

// regularFiles returns sorted names and the sort below is stable, so names with the same number,
// such as those without digits, which count as 0, keep their name order.
std::vector<std::string> socketCommander::filesByModDate() {
    std::vector<std::string> names;
    for (auto& name : outbound::regularFiles(outboundDirectory()))
        if (name.find(".bz2") != std::string::npos && !outbound::isTemporaryName(name))
            names.push_back(std::move(name));
    // Oldest batch first: a name order would put outbound10 before outbound9.
    std::stable_sort(names.begin(), names.end(),
                     [this](const std::string& a, const std::string& b) {
                         return bzFileNumber(a) < bzFileNumber(b);
                     });
    return names;
}

// Works on the last path component, since the folder is called "outbound" too. For
// outbound/outbound12.bz2 the 8 steps over the word and the digits give 12. No digits, or more
// than nine, give 0; nine digits still fit the int that moveMessagesToSentFolder casts to.
std::int64_t socketCommander::bzFileNumber(const std::string& path) {
    std::string name = lastComponent(path);
    auto p = name.find("outbound");
    if (p == std::string::npos) return 0;
    std::string digits;
    for (std::size_t i = p + 8;
         i < name.size() && std::isdigit(static_cast<unsigned char>(name[i])); ++i)
        digits.push_back(name[i]);
    if (digits.empty() || digits.size() > 9) return 0;
    return std::stoll(digits);
}

int socketCommander::csum(const std::string& path) {
    return fileChecksum(path);
}

// One byte above 0x7F rejects the whole text. Control bytes pass.
std::optional<std::string> socketCommander::asciiText(const Bytes& data) {
    for (auto b : data)
        if (b > 0x7F) return std::nullopt;
    return std::string(data.begin(), data.end());
}

std::string socketCommander::socketErrorLine(const SocketError& error) {
    return fmt::format("socket error ({}), disconnecting", capitalizedWords(error.description));
}

// Line ends ahead of the answer are skipped, so "\r\nACK\r\n\r\n" gives "ACK". Bytes that are not
// ASCII give none, while a reply of nothing but line ends gives an empty line.
std::optional<std::string> socketCommander::answerLine(const Bytes& data) {
    auto text = asciiText(data);
    if (!text) return std::nullopt;
    std::size_t skip = text->find_first_not_of("\r\n");
    return replyLine(skip == std::string::npos ? std::string() : text->substr(skip));
}

// --- Log-on ----------------------------------------------------------------------

namespace {

bool credentialIsSafe(const std::string& s) {
    // The type matters: as signed chars, bytes from 0x80 up would be negative, fall below 0x20 and
    // be refused, and with them any accented letter in UTF-8.
    for (unsigned char c : s)
        if (c == ' ' || c < 0x20 || c == 0x7F) return false;
    return true;
}

}  // namespace

// Chooses the server and hands on to the log-on with an address. The test-user key, when set,
// takes the place of the stored server settings. An address or port missing from the settings is
// passed on as an empty string or 0.
void socketCommander::logon(const std::string& user, const std::string& password) {
    auto& defaults = UserDefaults::standard();
    std::string host;
    std::uint16_t port = 0;
    if (!defaults.objectForKey(kAppleTestUserKey).isNull()) {
        host = demoServerAddress();
        port = kDemoServerPort;
    } else {
        Dict server = defaults.dictionaryForKey(kServerSettingsKey);
        auto it = server.find("ipaddress");
        if (it != server.end()) host = it->second.toString();
        auto pt = server.find("port");
        if (pt != server.end()) port = static_cast<std::uint16_t>(pt->second.toInt());
    }
    addDiagnostic(fmt::format("{} logging onto server {}", logonName(), host));
    logon(host, port, user, password);
}

void socketCommander::logon(const std::string& host, std::uint16_t port, const std::string& user,
                            const std::string& password) {
    startSession(host, port, user, password, kQueueLabel, false);
}

// Prepares the queue and the socket and starts connecting; what follows arrives through the socket
// callbacks. With `fresh` a new queue is made and an earlier socket is dropped, otherwise the
// existing ones are used again. Both failure paths report from the queue, so an observer of the
// notification does not run inside this call.
void socketCommander::startSession(const std::string& host, std::uint16_t port,
                                   const std::string& user, const std::string& password,
                                   const char* queueLabel, bool fresh) {
    userName = user;
    userPassword = password;
    // Registered before a server reply can come in, as parts of such replies are put into status
    // lines through log::redact.
    log::addSecret(password);
    std::shared_ptr<Queue> queue;
    std::shared_ptr<AsyncSocket> s, earlier;
    {
        std::lock_guard lk(mutex_);
        if (fresh) {
            queue_ = makeSerialQueue(queueLabel);
            earlier = std::move(socket_);
        } else if (!queue_) {
            queue_ = makeSerialQueue(queueLabel);
        }
        queue = queue_;
    }
    // Detached outside the lock, for the same reason as in the destructor.
    if (earlier) earlier->detach();
    // Captured by the blocks below so that the client lives until they have run, even if its owner
    // lets go of it first.
    auto self = shared_from_this();
    // The credentials travel in one space-separated line: a space or a control
    // character would change what the server reads, so nothing is sent.
    if (!credentialIsSafe(user) || !credentialIsSafe(password)) {
        logonRefused_.store(true);
        queue->async([self] {
            self->addStatus(
                "Failed to log on to the server: the user name or password holds a space or a "
                "control character");
            self->endWithoutConnection();
        });
        return;
    }
    {
        std::lock_guard lk(mutex_);
        // The socket gets a weak pointer, because the client owns the socket and two strong
        // pointers would keep each other alive. This needs the client itself to be held by a
        // shared_ptr.
        if (!socket_) socket_ = AsyncSocket::create(weak_from_this(), queue_);
        s = socket_;
    }
    host_ = host;
    port_ = port;
    // Announced in the connection request, so it is set before connecting.
    if (isLinkConnection()) s->setMaxSegmentSize(kLinkMaxSegmentSize);
    std::string error;
    if (!s->connect(host, port, ipConnectionTimeout, &error)) {
        log::f("cannot connect to {}", host);
        queue->async([self] {
            self->addDiagnostic("connectToHost failed in socketCommander");
            self->endWithoutConnection();
        });
    }
}

// Index 0 stands for an ordinary connection here. The test user is treated as index 0 whatever the
// settings say, and makeLogonCommand applies the same rule, so both have to change together.
bool socketCommander::isLinkConnection() const {
    return connectionType != 0 && UserDefaults::standard().objectForKey(kAppleTestUserKey).isNull();
}

std::string socketCommander::makeLogonCommand() const {
    int index = connectionType;
    if (!UserDefaults::standard().objectForKey(kAppleTestUserKey).isNull()) index = 0;
    return logonLine(index);
}

// With user ann, version 2.1 and index 3 the line reads "login ann PASSWORD i2.1 3 0". The fields
// are told apart by spaces alone, which is why startSession turns down credentials that hold one.
std::string socketCommander::logonLine(int index) const {
    return fmt::format("login {} {} i{} {} 0\r\n", userName, userPassword,
                       Bundle::main().shortVersion(), index);
}

// Two spaces in a row give an empty part between them, and an empty line gives one empty part. "a
// b" therefore becomes three parts, and the fields after a gap keep their positions.
std::vector<std::string> socketCommander::splitAtSpaces(const std::string& line) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        auto p = line.find(' ', start);
        parts.push_back(line.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) break;
        start = p + 1;
    }
    return parts;
}

// Takes the five numbers after "chk" by position. "chk 0 4096 3 0 17" means a client check point
// of 4096, three waiting messages, no earlier checksum and an ini checksum of 17. The reset comes
// first, so fields missing from a short or refused reply are 0 and not left over from the last
// log-on. The repeated log-on passes its text with the line end, at which leadingInteger stops.
bool socketCommander::parseLoginReply(const std::string& text) {
    m_ServerCheckPoint = m_ClientCheckPoint = m_ServerNumberOfEmails = 0;
    m_ClientPreviousDownloadCheckSum = m_ServerIniCheckSum = 0;
    std::vector<std::string> parts = splitAtSpaces(text);
    bool ok = !parts.empty() && parts[0] == "chk";
    if (ok) {
        std::int64_t* fields[] = {&m_ServerCheckPoint, &m_ClientCheckPoint, &m_ServerNumberOfEmails,
                                  &m_ClientPreviousDownloadCheckSum, &m_ServerIniCheckSum};
        // Byte counts, a message count and checksums: a negative one is no count at all
        // (the client would announce more bytes than it sends, and the session would wait
        // out its time-out).
        for (std::size_t i = 1; i < parts.size() && i <= 5; ++i)
            *fields[i - 1] = std::max<std::int64_t>(0, leadingInteger(parts[i]));
    } else {
        addStatus(fmt::format("Failed to log on to the server: {}", log::redact(text)));
    }
    // The copy is renewed after a refused reply too, so that checkPoints() does not go on showing
    // the numbers of an earlier one.
    std::lock_guard lk(mutex_);
    checkPointsCopy_ = {m_ServerCheckPoint, m_ClientCheckPoint, m_ServerNumberOfEmails,
                        m_ClientPreviousDownloadCheckSum, m_ServerIniCheckSum};
    return ok;
}

// Does nothing once disconnect has taken the socket away, so a step that is still running when the
// session ends writes nowhere.
void socketCommander::write(const std::string& text, double timeout, long tag) {
    if (auto s = sock()) s->write(text, timeout, tag);
}

AsyncSocket::WritePart socketCommander::part(const std::string& text, long tag) {
    return {Bytes(text.begin(), text.end()), tag};
}

// --- Reset and "Net.Ini" --------------------------------------------------------------

void socketCommander::resetServer() {
    auto& defaults = UserDefaults::standard();
    if (defaults.objectForKey(kResetServerKey).isNull()) {
        getINIFile();
        return;
    }
    // The request is removed and stored before the command goes out, so the reset is asked for
    // once, even if the session breaks off right after.
    defaults.removeObjectForKey(kResetServerKey);
    defaults.synchronize();
    write("xsvrrst\r\n", ipTransferTimeout, kTagServerReset);
}

void socketCommander::getINIFile() {
    int c = csum(supportDirectory() + "/" + kNetIni);
    // A checksum of 0 is taken to mean that no usable Net.Ini is installed; the bundled one is
    // then compared in its place.
    if (c == 0) {
        std::string bundled = Bundle::main().pathForResource("Net", "Ini");
        c = bundled.empty() ? 0 : csum(bundled);
    }
    // A server without an ini file may still end up here, for instance with its checksum at 0 and
    // a local one that is not. It answers the request with the size "0", and socketDidRead then
    // goes on to the upload.
    if (c != m_ServerIniCheckSum) {
        addStatus("requesting new ini file");
        write("xini\r\n", ipTransferTimeout, kTagRequestNetINI);
    } else {
        sendFiles();
    }
}

// Saves the download, unpacks it beside the installed file and swaps the two, with the old file
// kept as a backup during the swap. Each way out calls sendFiles, so a bad ini file does not stop
// the mail.
void socketCommander::processNetINI(const Bytes& bytes) {
    const std::string dir = supportDirectory();
    const std::string ini = dir + "/" + kNetIni;
    const std::string bz2 = dir + "/" + kNetIniBz2;
    const std::string temp = dir + "/" + kNetTempIni;
    const std::string backup = dir + "/" + kNetBackup;

    if (!paths::atomicWriteFile(
            bz2, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
        addStatus("failed to save incoming ini file to disk.");
        sendFiles();
        return;
    }
    std::string error;
    // The download was held to this limit in its packed form; the limit is applied again here
    // because a small bzip2 file can unpack to a very large one.
    if (!bunzipFile(bz2, temp, kMaxNetIniBytes, error)) {
        log::f("Net.Ini decompression failed: {}", error);
        addStatus("Failed to decompress the incoming ini file.");
        removeIfPresent(bz2);
        removeIfPresent(temp);
        sendFiles();
        return;
    }
    removeIfPresent(bz2);
    if (!fileExists(temp)) {
        addStatus("An error occurred in decompressing the new net.ini file");
        sendFiles();
        return;
    }
    if (fileExists(ini)) {
        removeIfPresent(backup);  // a leftover of an interrupted refresh
        // The old file steps aside first, since moveFile refuses a target that exists. If the new
        // one then cannot be moved in, the old one goes back under its name.
        if (moveFile(ini, backup)) {
            if (!moveFile(temp, ini)) {
                addStatus("installation of new ini file failed");
                moveFile(backup, ini);
                removeIfPresent(temp);
                sendFiles();
                return;
            }
            removeIfPresent(backup);
        } else {
            // Without a backup the old file has to be deleted to make room, so from here on there
            // is nothing to go back to.
            removeIfPresent(ini);
            if (fileExists(ini)) {
                addStatus("can't replace the old ini file");
                removeIfPresent(temp);
                sendFiles();
                return;
            }
            if (!moveFile(temp, ini)) {
                addStatus("installation of new ini file failed");
                // The old file is gone and the new one did not arrive, so the bundled Net.Ini is
                // read and processed straight from memory.
                std::string text;
                std::string bundled = Bundle::main().pathForResource("Net", "Ini");
                if (auto* app = AppDelegate_Shared::shared();
                    app && !bundled.empty() && paths::readFile(bundled, text, kMaxNetIniBytes))
                    app->processINIFile(text);
                sendFiles();
                return;
            }
        }
    } else if (!moveFile(temp, ini)) {
        addStatus("installation of new ini file failed");
        // With no Net.Ini in place, a backup can be what an interrupted refresh left of the old
        // file; it is put back.
        if (fileExists(backup)) moveFile(backup, ini);
        removeIfPresent(temp);
        sendFiles();
        return;
    }
    addStatus("installing net.ini");
    // Processed on the global queue so that the upload below does not wait for it.
    if (auto* app = AppDelegate_Shared::shared())
        globalQueue().async([app] { app->processIncomingIniFile(); });
    sendFiles();
}

// --- Upload --------------------------------------------------------------------

void socketCommander::sendFiles() {
    // A cancel found here still sends BYE. When that write is reported, socketDidWrite asks
    // stopIfCancelled, which closes the connection without waiting for the answer.
    if (commanderGoneOrCancelled()) {
        goodBye();
        return;
    }
    addDiagnostic("sending compressed file(s)");
    status_.store(kStatusSending);
    if (!bz2Files.empty()) {
        sendFile(outboundDirectory() + "/" + bz2Files.front());
        return;
    }
    addStatus("No outbound mail");
    // The count comes from the latest log-on reply. With nothing to send and nothing waiting, the
    // session goes straight to the log-off.
    if (m_ServerNumberOfEmails >= 1) {
        receiveMail();
    } else {
        addStatus("No inbound mail");
        goodBye();
    }
}

void socketCommander::continueAfterBatch() {
    // Makes the same choice as sendFiles, without its status lines, after sendFile has dropped a
    // batch without uploading it. sendFile may call back here in turn; as a batch leaves the list
    // each time, this comes to an end.
    if (!bz2Files.empty())
        sendFile(outboundDirectory() + "/" + bz2Files.front());
    else if (m_ServerNumberOfEmails >= 1)
        receiveMail();
    else
        goodBye();
}

void socketCommander::moveMessagesToSentFolder(std::int64_t batchNumber) {
    std::weak_ptr<socketCommandDelegate> weak;
    {
        std::lock_guard lk(mutex_);
        weak = commander_;
    }
    mainQueue().async([weak, batchNumber] {
        auto c = weak.lock();
        // The cast gives null for a commander that is gone or does not handle the queue, and
        // nothing is moved then. The batch was recorded as acknowledged before this call, so
        // recoverInterruptedWork can still settle its messages.
        if (auto* h = dynamic_cast<OutboundQueueHandler*>(c.get()))
            h->moveMessagesToSentFolder(static_cast<int>(batchNumber));
    });
}

// Deals with one batch in one of three ways: the server already holds it whole and its messages
// count as sent, the file is too small to be a batch and is dropped, or it is uploaded, from the
// server's check point if that belongs to it. In the first two cases the next step follows at
// once; after an upload the session waits for the acknowledgement.
void socketCommander::sendFile(const std::string& path) {
    if (commanderGoneOrCancelled()) {
        goodBye();
        return;
    }
    const std::string name = lastComponent(path);
    const std::int64_t n = bzFileNumber(path);

    // Already received whole (its acknowledgement was lost)? The exemption of
    // skipACKCheck belongs to this session's own batch only. It is kept as the
    // batch builder sets it, but the in-flight record below already does its work:
    // only a batch recorded as in flight is ever taken for received, and this
    // session's batch is new (batch numbers only grow), so it never is.
    bool exempt = skipACKCheck() && n == sessionBatchNumber_.load();
    // Only the batch that was in flight when its answer went missing can be held
    // whole by the server. The checksum is weak (batches of about the same size
    // often share it), so a batch that never went out is always sent.
    Dict inFlight = UserDefaults::standard().dictionaryForKey(kUploadInProgressKey);
    auto inFlightSize = outbound::regularFileSize(path);
    bool wasInFlight = inFlight["name"].toString() == name && inFlightSize &&
                       inFlight["size"].toInt() == static_cast<std::int64_t>(*inFlightSize);
    // A check point above 0 tells of a partial upload, so the batch cannot be there whole, and a
    // checksum of 0 means that the reply named none. The file is read for its own checksum only
    // after the cheaper tests have passed.
    if (!exempt && wasInFlight && m_ClientCheckPoint == 0 &&
        m_ClientPreviousDownloadCheckSum >= 1 && csum(path) == m_ClientPreviousDownloadCheckSum) {
        log::f("socketCommander: {} was received by the server already", name);
        // Kept until its messages are saved as sent, so a crash before then sends nothing twice.
        outbound::recordAcknowledgedBatch(n);
        UserDefaults::standard().removeObjectForKey(kUploadInProgressKey);
        moveMessagesToSentFolder(n);
        std::string error;
        if (!outbound::removeFile(path, &error)) log::f("didn't remove {}?", name);
        if (!bz2Files.empty()) bz2Files.erase(bz2Files.begin());
        // This checksum has found its batch; cleared, it cannot be matched against the next one.
        m_ClientPreviousDownloadCheckSum = 0;
        continueAfterBatch();
        return;
    }

    addStatus("sending messages to server");
    auto size = outbound::regularFileSize(path);
    transferFileSize = size ? static_cast<std::int64_t>(*size) : 0;
    // A file that is missing or not regular has size 0 and ends here too, so a stale name in the
    // list does not hold up the batches behind it.
    if (transferFileSize <= kMinBatchSize) {
        log::line("invalid file size?");
        outbound::removeFile(path);
        if (!bz2Files.empty()) bz2Files.erase(bz2Files.begin());
        continueAfterBatch();
        return;
    }
    addStatus(fmt::format("sending file of size {}", transferFileSize));
    // No byte count equals -1, so the first write time-out of this upload is not mistaken for a
    // stall.
    lastByteCountReceived = -1;

    // The server's checkpoint belongs to the batch recorded before the last
    // upload header; any other batch goes whole.
    auto& defaults = UserDefaults::standard();
    if (m_ClientCheckPoint > 0) {
        Dict record = defaults.dictionaryForKey(kUploadInProgressKey);
        if (record["name"].toString() != name || record["size"].toInt() != transferFileSize) {
            log::f("socketCommander: the server's partial upload is not {}; sending it whole",
                   name);
            m_ClientCheckPoint = 0;
        }
    }
    // With a file of 10000 bytes and a check point of 4000, restart is 1 and 6000 bytes remain, so
    // the header reads "xsend client.x.bz2 6000 1". A check point of 10000 or more cannot be
    // continued from; the batch then goes whole, as "10000 0".
    int restart = m_ClientCheckPoint > 0 ? 1 : 0;
    if (m_ClientCheckPoint >= transferFileSize) {
        restart = 0;
        m_ClientCheckPoint = 0;
    }
    const std::int64_t remaining = transferFileSize - m_ClientCheckPoint;
    // Stored before the first byte goes out. If the connection breaks, the next session needs this
    // name and size to tell whether the server's check point or checksum speaks of this batch.
    defaults.setObject(
        kUploadInProgressKey,
        Dict{{"name", Value(name)}, {"size", Value(static_cast<long long>(transferFileSize))}});
    defaults.synchronize();

    reportProgress(static_cast<float>(remaining) / static_cast<float>(transferFileSize));
    uploadHeader_ = fmt::format("xsend client.x.bz2 {} {}\r\n", remaining, restart);
    beginSendingFile(path);
}

void socketCommander::beginSendingFile(const std::string& path) {
    reportProgressLabel("sending file to server");
    reportProgressOnMain(static_cast<float>(m_ClientCheckPoint) /
                         static_cast<float>(transferFileSize));
    std::string bytes;
    if (!paths::readFile(path, bytes) ||
        static_cast<std::int64_t>(bytes.size()) != transferFileSize) {
        // The file changed under us; the server then refuses what it gets.
        log::f("socketCommander: cannot read {} whole", lastComponent(path));
    }
    // The min keeps the start inside what was read, in case the file is now shorter than the check
    // point.
    std::size_t from = m_ClientCheckPoint < 1
                           ? 0
                           : std::min(bytes.size(), static_cast<std::size_t>(m_ClientCheckPoint));
    // The header asks for no answer: it goes in one write with the start of the
    // batch (on a link connection only its lead, so that the first segment is short).
    const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(from);
    const std::size_t rest = bytes.size() - from;
    // With a link connection, a batch longer than kLinkUploadLead is split: the lead goes with the
    // header and the rest in a write of its own. Otherwise the lead is everything that remains.
    const std::size_t lead = isLinkConnection() ? std::min(kLinkUploadLead, rest) : rest;
    std::vector<AsyncSocket::WritePart> parts;
    // The exchange empties uploadHeader_, so a header goes out once and cannot be reused for
    // another batch.
    parts.push_back(part(std::exchange(uploadHeader_, std::string()), kTagNoResponseNeeded));
    parts.push_back({Bytes(begin, begin + static_cast<std::ptrdiff_t>(lead)), kTagSentFile});
    // Counts the writes tagged kTagSentFile. It is set before they are issued, because
    // socketDidWrite counts it down and asks for the acknowledgement at 0.
    uploadWrites_ = lead < rest ? 2 : 1;
    auto s = sock();
    if (!s) return;
    s->writeTogether(std::move(parts), ipTransferTimeout);
    if (lead < rest)
        s->write(Bytes(begin + static_cast<std::ptrdiff_t>(lead), bytes.end()), ipTransferTimeout,
                 kTagSentFile);
}

// Takes the front batch off the list, deletes its file and returns the new front, which stays
// listed. The caller must have recorded the acknowledgement and read the batch number beforehand,
// since the name is no longer at the front afterwards.
std::optional<std::string> socketCommander::nextFileToSend() {
    if (bz2Files.empty()) return std::nullopt;
    const std::string name = bz2Files.front();
    bz2Files.erase(bz2Files.begin());
    if (!outbound::removeFile(outboundDirectory() + "/" + name)) log::f("didn't remove {}?", name);
    if (bz2Files.empty()) return std::nullopt;
    return bz2Files.front();
}

bool socketCommander::parseSendAck(const std::string& replyLine) {
    return replyLine.find("ACK") != std::string::npos;
}

// --- Goodbye -------------------------------------------------------------------------

void socketCommander::goodBye() {
    sayGoodBye({});
}

// Whatever is passed in `before` goes out ahead of BYE in the same write. The read for the answer
// is issued by socketDidWrite once the BYE is out.
void socketCommander::sayGoodBye(std::vector<AsyncSocket::WritePart> before) {
    addDiagnostic("logging off the mail server");
    status_.store(kStatusClosing);
    reportProgressLabel("");
    before.push_back(part("BYE\r\n", kTagLogoff));
    if (auto s = sock()) s->writeTogether(std::move(before), ipTransferTimeout);
}

// Ends the session without a notification; the caller posts one where it is due. The partial
// download is saved while the session is still open. Taking the socket out also leaves the mark
// that stopIfCancelled looks for, and makes a second call harmless to the socket.
void socketCommander::disconnect() {
    savePartialDownload();
    status_.store(kStatusClosing);
    std::shared_ptr<AsyncSocket> s;
    {
        std::lock_guard lk(mutex_);
        s = std::move(socket_);
    }
    if (s) s->detach();
}

// --- Socket callbacks -------------------------------------------------------------------

void socketCommander::socketDidConnect(AsyncSocket& s, const std::string& host,
                                       std::uint16_t port) {
    log::f("socketCommander: connected to {}:{}", host, port);
    status_.store(kStatusConnected);
    // From here on failure() reports an interruption in place of an unreachable server.
    reachedServer_.store(true);
    addDiagnostic("socketCommander did log on to host");
    // The stored index is overridden for the test user before it is used, so the socket settings
    // below are skipped as well.
    if (!UserDefaults::standard().objectForKey(kAppleTestUserKey).isNull()) connectionType = 0;
    if (connectionType != 0) {
        s.setNoDelay(true);
        if (bufLen >= 1) s.setBufferSize(bufLen);
    }
    addStatus(fmt::format("Connected to {}:{}", host, port));
    s.write(makeLogonCommand(), ipTransferTimeout, kTagLogon);
}

// Asks for the reply that belongs to the command just written. The tag often changes on the way:
// the read after kTagServerReset carries kTagServerResetACK, and socketDidRead acts on that one.
// kMaxReplyLength bounds the replies that are read up to a line end.
void socketCommander::socketDidWrite(AsyncSocket& s, long tag) {
    log::f("socketCommander: wrote {}", statusText(tag));
    runningTransferTotal = 0;
    if (stopIfCancelled()) return;
    switch (tag) {
        case kTagLogon:
            s.readToDelimiter(Bytes{'\r', '\n', '\r', '\n'}, ipTransferTimeout, kTagLogon,
                              kMaxReplyLength);
            break;
        case kTagServerReset:
            s.readToDelimiter(Bytes{'\r', '\n'}, ipTransferTimeout, kTagServerResetACK,
                              kMaxReplyLength);
            break;
        case kTagRequestNetINI:
            s.readToDelimiter(Bytes{'\r', '\n', '\r', '\n'}, ipTransferTimeout,
                              kTagDownloadingNetINISize, kMaxReplyLength);
            break;
        case kTagSentFile:
            // On a split upload the first report brings the count from 2 to 1 and nothing is read
            // yet; the second brings it to 0. Asking earlier would start the wait for the
            // acknowledgement while the batch is still going out.
            if (--uploadWrites_ > 0) break;
            reportProgressOnMain(1.0f);
            s.readToDelimiter(Bytes{'\r', '\n', '\r', '\n'}, ipTransferTimeout, kTagAckSend,
                              kMaxReplyLength);
            break;
        case kTagLogoff:
            // The answer to BYE is not parsed, so whatever bytes come first will do.
            s.readAvailable(ipTransferTimeout, kTagLogoffAck);
            break;
        case kTagServerCommandReceive:
        case kTagAckReceived:
            downloadDidWrite(tag);
            break;
        default:
            break;  // the header, xack and the repeated log-on: nothing to do
    }
}

// Takes the step that follows a reply. Refusals and bad data end the session here or go on without
// the part that failed; the successful cases hand over to the method that issues the next command.
void socketCommander::socketDidRead(AsyncSocket& s, const Bytes& data, long tag) {
    log::f("socketCommander: read {} ({} bytes)", statusText(tag), data.size());
    runningTransferTotal = 0;
    if (tag == kTagRepeatLogon) {
        // A slow link may split the reply: read on until a line end is in.
        repeatLogonReply_.append(data.begin(), data.end());
        if (repeatLogonReply_.find("\r\n") == std::string::npos) {
            // Without a limit, a server that sends no line end would make the collected text grow
            // without bound.
            if (repeatLogonReply_.size() > kMaxReplyLength) {
                addStatus("failed to continue logon to server?");
                postTransferComplete(false);
                return;
            }
            if (stopIfCancelled()) return;
            s.readAvailable(ipTransferTimeout, kTagRepeatLogon);
            return;
        }
    }
    if (stopIfCancelled()) return;
    switch (tag) {
        case kTagLogon: {
            auto text = asciiText(data);
            if (!text || !parseLoginReply(replyLine(*text))) {
                if (!text) addStatus("Failed to log on to the server: (not text)");
                // A refusal counts against the credentials at the first log-on only. The later
                // one, after the last batch, used the same name and password that were accepted
                // before.
                if (!bRepeatedLogin) logonRefused_.store(true);
                disconnect();
                postTransferComplete(false);
                return;
            }
            addStatus("Logged onto the server.");
            // The log-on after the last batch brings a fresh message count. Reset, ini check and
            // upload are done by then, so the session goes straight to the download or the
            // log-off.
            if (!bRepeatedLogin)
                resetServer();
            else if (m_ServerNumberOfEmails >= 1)
                receiveMail();
            else
                goodBye();
            break;
        }
        case kTagServerResetACK:
            getINIFile();
            break;
        case kTagDownloadingNetINISize: {
            auto text = asciiText(data);
            const std::string line = text ? replyLine(*text) : std::string();
            auto size = text ? strictSize(line, kMaxNetIniBytes) : std::nullopt;
            if (!size) {
                addStatus("the server's ini file size is not valid");
                // "0": the server has none and nothing follows. Any other refused
                // size leaves bytes in the stream that must never be read as the
                // next reply, and a size too large for the file is far too large
                // to drain over the link: the connection ends here.
                if (line == "0") {
                    sendFiles();
                } else {
                    addStatus("disconnecting");
                    disconnect();
                    postTransferComplete(false);
                }
                return;
            }
            // The accepted size is at least 1 and at most kMaxNetIniBytes, and exactly that many
            // bytes are read, so the start of a later reply is not swallowed.
            s.readLength(static_cast<std::size_t>(*size), std::make_shared<Bytes>(), 0,
                         ipTransferTimeout, kTagDownloadingNetINI);
            break;
        }
        case kTagDownloadingNetINI:
            processNetINI(data);
            break;
        case kTagAckSend: {
            auto answer = answerLine(data);
            std::string line = answer.value_or(std::string());
            // The batch in flight stays at the front of the list until its answer is in, which is
            // how the name is found here.
            const std::string name = bz2Files.empty() ? std::string() : bz2Files.front();
            const bool acknowledged = answer && parseSendAck(line);
            // Recorded before the in-flight record goes, and kept until its messages are
            // saved as sent: a crash in between sends nothing twice.
            if (acknowledged) outbound::recordAcknowledgedBatch(bzFileNumber(name));
            UserDefaults::standard().removeObjectForKey(kUploadInProgressKey);
            UserDefaults::standard().synchronize();
            if (acknowledged) {
                addStatus("messages were successfully sent to the server");
                moveMessagesToSentFolder(bzFileNumber(name));
                // More batches are waiting: another log-on fetches new check points before the
                // next one is sent. Its read is issued right here, since socketDidWrite does
                // nothing for kTagRepeatLogon.
                if (nextFileToSend()) {
                    repeatLogonReply_.clear();
                    s.write(makeLogonCommand(), ipConnectionTimeout, kTagRepeatLogon);
                    s.readAvailable(ipTransferTimeout, kTagRepeatLogon);
                } else {
                    // The last batch is out. The ordinary log-on tag is used with bRepeatedLogin
                    // set, and that sends the kTagLogon case on to the download.
                    bRepeatedLogin = true;
                    s.write(makeLogonCommand(), ipConnectionTimeout, kTagLogon);
                }
                return;
            }
            addStatus(fmt::format("file {} failed to send", name));
            addStatus(fmt::format("server response was {}", log::redact(line)));
            // The refused batch goes before its messages return to the queue: a batch file
            // must never outlive its messages' place in it (they would travel twice).
            // The requests inside it are in no other place: they go back to the folder
            // first, to leave with the next batch; when they cannot yet, the batch is kept
            // aside for the next recovery, and when it cannot even be set aside, it keeps
            // its messages.
            if (!name.empty()) {
                PutBackResult r = putBackRequestsAndRemove(outboundDirectory() + "/" + name);
                if (auto putBackLine = putBackStatusLine(r)) addStatus(*putBackLine);
                bz2Files.erase(bz2Files.begin());
            }
            std::weak_ptr<socketCommandDelegate> weak;
            {
                std::lock_guard lk(mutex_);
                weak = commander_;
            }
            // Queued after the batch file has been dealt with, as the order described above
            // requires. A commander that is gone or does not handle the queue is passed over.
            mainQueue().async([weak, name] {
                auto c = weak.lock();
                if (auto* h = dynamic_cast<OutboundQueueHandler*>(c.get()))
                    h->resetOutboundQueue(name);
            });
            postTransferComplete(false);
            break;
        }
        case kTagRepeatLogon: {
            std::string text = std::move(repeatLogonReply_);
            // Emptied for the next batch; a remainder would be put in front of the next reply and
            // spoil its "chk".
            repeatLogonReply_.clear();
            Bytes raw(text.begin(), text.end());
            auto ascii = asciiText(raw);
            if (!ascii || !parseLoginReply(*ascii)) {
                addStatus("failed to continue logon to server?");
                postTransferComplete(false);
                return;
            }
            sendFiles();
            break;
        }
        case kTagLogoffAck:
            downloadAcknowledgementArrived();
            // The session is closed before the notification below, as an observer may release the
            // client or read its status.
            disconnect();
            addStatus("connection closed");
            postTransferComplete(true);
            break;
        case kTagServerCommandReceive:
        case kTagReceivingFile:
            downloadDidRead(data, tag);
            break;
        default:
            break;
    }
}

void socketCommander::socketDidReadPartial(AsyncSocket& s, std::size_t partialLength, long tag) {
    downloadDidReadPartial(partialLength, tag);
}

void socketCommander::socketDidWritePartial(AsyncSocket& s, std::size_t partialLength, long tag) {
    // Header and command bytes are left out by their tag. The size test also keeps the division
    // below from being one by 0.
    if (tag != kTagSentFile || transferFileSize <= 0) return;
    runningTransferTotal += static_cast<std::int64_t>(partialLength);
    reportProgressOnMain(static_cast<float>(runningTransferTotal) /
                         static_cast<float>(transferFileSize));
}

// The result is how much longer to wait; 0 lets the time-out stand.
double socketCommander::socketShouldTimeoutRead(AsyncSocket& s, long tag, double elapsed,
                                                std::size_t bytesDone) {
    log::f("socketCommander: read {} timed out after {} s", statusText(tag), elapsed);
    switch (tag) {
        case kTagLogoffAck:
            // By the log-off the mail work is done, so socketDidDisconnect is told to leave out
            // the error line for an answer that did not come.
            ignoreError = true;
            return 0;
        case kTagAckSend:
            // The in-flight record is left in place. If the server did get the batch, the next
            // session finds its checksum in the log-on reply, and sendFile takes the batch as
            // received.
            addStatus("Timed out waiting for the server to acknowledge receipt of message file.");
            addStatus("The server may acknowledge the successful completion on the next cycle.");
            return 0;
        case kTagReceivingFile:
            return downloadShouldTimeoutRead(tag, elapsed, bytesDone);
        default:
            return 0;
    }
}

double socketCommander::socketShouldTimeoutWrite(AsyncSocket& s, long tag, double elapsed,
                                                 std::size_t bytesDone) {
    // A stall is the same byte count at two time-outs in a row. With time-outs at 30000, 50000 and
    // 50000 bytes, the first two are each granted kTransferExtension and the third ends the
    // transfer.
    if (static_cast<std::int64_t>(bytesDone) == lastByteCountReceived) {
        log::f("transfer stalled, {} sent", bytesDone);
        addStatus(fmt::format("Transfer timed out with {} bytes sent", runningTransferTotal));
        return 0;
    }
    lastByteCountReceived = static_cast<std::int64_t>(bytesDone);
    return kTransferExtension;
}

void socketCommander::socketDidDisconnect(AsyncSocket& s, const std::optional<SocketError>& error) {
    log::f("socketCommander: disconnected{}", error ? " with an error" : "");
    // Saved before the notification below, after which the client may be released.
    savePartialDownload();
    status_.store(kStatusClosing);
    // A close without an error posts nothing here; the orderly log-off posts its own notification
    // from socketDidRead.
    if (!error) return;
    if (!ignoreError) addStatus(socketErrorLine(*error));
    postTransferComplete(false);
}

}  // namespace zintar
