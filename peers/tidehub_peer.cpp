/*
 * Plays the access point on one background thread: run() accepts a connection, serve() cuts its
 * byte stream into requests and records them, and answer() builds and sends the reply. The test's
 * thread changes the box, orders faults and reads the records meanwhile, so that shared state is
 * guarded by one mutex. A reply is worked out from the box under the lock, then bent by a matching
 * fault order and sent without it. The loops wait in short steps and look at a stop flag, which
 * lets the destructor join the thread soon.
 */
#include "peers/tidehub_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace zintar::peers {

namespace {

// Requests larger than this are not something the client sends; the box drops the line.
constexpr std::uint32_t kMaxRequestBody = 1024 * 1024;

// Reads four bytes, most significant first: 00 00 01 02 gives 258. The cast to unsigned char
// prevents sign extension, which would turn a byte such as 0x9f into 0xffffff9f. The caller
// guarantees that offset + 4 lies within the string.
std::uint32_t wordAt(const std::string& bytes, std::size_t offset) {
    auto b = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + i]));
    };
    return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

// Shifting writes the most significant byte first whatever the byte order of the host.
void putWord(std::string& out, std::uint32_t v) {
    out += static_cast<char>((v >> 24) & 0xff);
    out += static_cast<char>((v >> 16) & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
    out += static_cast<char>(v & 0xff);
}

// A reply is five words (20 bytes) followed by the body; the last word is the body's length.
// "<Auth/>" has 7 bytes, so its frame has 27.
std::string frame(std::uint32_t cls, std::uint32_t code, std::uint32_t result,
                  const std::string& body) {
    std::string out;
    putWord(out, cls);
    putWord(out, code);
    putWord(out, 2);
    putWord(out, result);
    putWord(out, static_cast<std::uint32_t>(body.size()));
    return out + body;
}

// Class 3 code 1 is shared by two requests, which only the text "filterRule" somewhere in the body
// tells apart.
TidehubRequestType typeOf(std::uint32_t cls, std::uint32_t code, const std::string& body) {
    using T = TidehubRequestType;
    if (cls == 2 && code == 3) return T::Info;
    if (cls == 1 && code == 0) return T::Auth;
    if (cls == 3 && code == 6) return T::KillOthers;
    if (cls == 2 && code == 2) return T::Status;
    if (cls == 2 && code == 7) return T::Diag;
    if (cls == 3 && code == 1)
        return body.find("filterRule") != std::string::npos ? T::FirewallRules : T::DialConfig;
    if (cls == 3 && code == 8) return T::FirewallInit;
    if (cls == 3 && code == 5) return T::Reboot;
    if (cls == 4 && code == 4) return T::Connect;
    if (cls == 5 && code == 4) return T::Disconnect;
    return T::Unknown;
}

// The empty string stands for replies without an end tag here; ShortReply then cuts a whole frame
// instead.
const char* endTagOf(TidehubRequestType type) {
    using T = TidehubRequestType;
    switch (type) {
        case T::Info:
            return "</Info>";
        case T::Status:
            return "</Status>";
        case T::Diag:
            return "</Diag>";
        case T::DialConfig:
        case T::FirewallRules:
        case T::Connect:
            return "</Config>";
        default:
            return "";
    }
}

// Repeats because send may accept only part of the data. MSG_NOSIGNAL turns a client that has gone
// into an error return; without it SIGPIPE would end the test program.
bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Returns 32 lowercase hex digits for the 16 digest bytes, or an empty string when the digest
// cannot be computed.
std::string md5Hex(const unsigned char* data, std::size_t size) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data, size, digest, &length, EVP_md5(), nullptr) != 1) return {};
    std::string out;
    char two[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        out += two;
    }
    return out;
}

// Removes every "<name/>" and every "<name>...</name>" with its content. An opening tag that
// carries attributes does not match and stays.
void removeElement(std::string& body, const std::string& name) {
    if (name.empty()) return;
    std::string selfClosing = "<" + name + "/>";
    for (std::size_t p; (p = body.find(selfClosing)) != std::string::npos;)
        body.erase(p, selfClosing.size());
    std::string open = "<" + name + ">", close = "</" + name + ">";
    for (std::size_t p; (p = body.find(open)) != std::string::npos;) {
        std::size_t e = body.find(close, p);
        // Without this exit an opening tag that is never closed would be found again forever.
        if (e == std::string::npos) break;
        body.erase(p, e + close.size() - p);
    }
}

}  // namespace

const char* tidehubRequestTypeName(TidehubRequestType type) {
    // Indexed by the enum's value, so the names must keep the order of TidehubRequestType.
    static const char* names[] = {"Info",   "Auth",       "KillOthers",    "Status",
                                  "Diag",   "DialConfig", "FirewallRules", "FirewallInit",
                                  "Reboot", "Connect",    "Disconnect",    "Unknown"};
    return names[static_cast<int>(type)];
}

TidehubPeer::TidehubPeer(TidehubBox box, std::uint16_t port) : box_(std::move(box)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    socklen_t len = sizeof addr;
    int one = 1;
    // Lets a fixed port be bound again while old connections on it still linger in TIME_WAIT.
    if (listenFd_ >= 0) ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 8) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::fprintf(stderr, "tidehub peer: cannot listen: %s\n", std::strerror(errno));
        return;
    }
    // getsockname has replaced a requested port 0 by the one the system chose. After a failure
    // above, port_ stays 0 and no thread runs.
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket listens and the members the thread uses are initialised.
    thread_ = std::thread([this] { run(); });
}

TidehubPeer::~TidehubPeer() {
    stop_ = true;
    // The thread is joined before the descriptor is closed, so it cannot poll a number that has
    // been given to another file.
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
}

void TidehubPeer::addFault(TidehubFaultOrder order) {
    std::lock_guard lk(mutex_);
    // Orders are not used up; where several match a request, the one added first wins.
    faults_.push_back(std::move(order));
}

void TidehubPeer::refuse() {
    // The socket leaves the listening state but keeps its port: connecting is refused.
    if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
}

void TidehubPeer::updateBox(const std::function<void(TidehubBox&)>& change) {
    std::lock_guard lk(mutex_);
    // Runs with the mutex held: a change that calls box(), requests() or another locking method of
    // this peer would deadlock.
    change(box_);
}

TidehubBox TidehubPeer::box() const {
    std::lock_guard lk(mutex_);
    return box_;
}

std::vector<TidehubRequestRecord> TidehubPeer::requests() const {
    std::lock_guard lk(mutex_);
    return requests_;
}

std::vector<TidehubRequestType> TidehubPeer::requestTypes() const {
    std::vector<TidehubRequestType> out;
    for (const auto& r : requests()) out.push_back(r.type);
    return out;
}

int TidehubPeer::connections() const {
    std::lock_guard lk(mutex_);
    return connections_;
}

int TidehubPeer::closedConnections() const {
    std::lock_guard lk(mutex_);
    return closed_;
}

bool TidehubPeer::firewallStarted() const {
    std::lock_guard lk(mutex_);
    return firewallStarted_;
}

bool TidehubPeer::waitUntil(const std::function<bool()>& pred, double seconds) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // pred runs without the lock, so it may use the locking accessors. It is tried at least once,
    // even with a wait of zero seconds.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void TidehubPeer::run() {
    while (!stop_) {
        pollfd p{listenFd_, POLLIN, 0};
        // The 50 ms bound is what makes the loop notice stop_ while nobody connects.
        int r = ::poll(&p, 1, 50);
        if (r <= 0) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // After refuse() the poll returns at once and accept4 fails with EINVAL; sleeping here
            // keeps the loop from spinning until the destructor runs.
            if (errno == EINVAL) {  // refused from now on
                while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return;
            }
            continue;
        }
        // Without Nagle's delay small sends leave at once, which SplitHeader needs for its first 7
        // bytes to travel alone.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int connection;
        {
            std::lock_guard lk(mutex_);
            connection = ++connections_;
        }
        serve(fd, connection);
        ::close(fd);
        // Counted after the close, so a test that sees the number rise knows the descriptor is
        // closed.
        std::lock_guard lk(mutex_);
        ++closed_;
    }
}

void TidehubPeer::serve(int fd, int connection) {
    // Reads exactly n bytes; false when the client closed or the peer stops.
    auto readExactly = [&](std::size_t n, std::string& out) {
        out.clear();
        char chunk[4096];
        while (out.size() < n) {
            if (stop_) return false;
            pollfd p{fd, POLLIN, 0};
            int r = ::poll(&p, 1, 50);
            if (r < 0 && errno != EINTR) return false;
            if (r <= 0) continue;
            // Never asks for more than the rest of n, so bytes of a following request stay in the
            // socket.
            std::size_t want = std::min(sizeof chunk, n - out.size());
            ssize_t got = ::recv(fd, chunk, want, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            out.append(chunk, static_cast<std::size_t>(got));
        }
        return true;
    };
    std::string header, body;
    // Belongs to this connection: a client that connects again has to log on again.
    bool loggedOn = false;
    while (!stop_) {
        if (!readExactly(20, header)) return;
        TidehubRequestRecord rec;
        rec.connection = connection;
        for (int i = 0; i < 5; ++i) rec.word[i] = wordAt(header, static_cast<std::size_t>(i) * 4);
        // Checked before the body is read. Returning drops the connection, and the request is not
        // recorded.
        if (rec.word[4] > kMaxRequestBody) return;
        if (!readExactly(rec.word[4], body)) return;
        rec.body = body;
        rec.type = typeOf(rec.word[0], rec.word[1], rec.body);
        {
            std::lock_guard lk(mutex_);
            // Recorded before the answer goes out, so a test that has received a reply finds its
            // request here.
            requests_.push_back(rec);
            changed_.notify_all();
        }
        if (!answer(fd, rec, loggedOn)) return;
    }
}

std::optional<TidehubFaultOrder> TidehubPeer::takeFault(TidehubRequestType type) {
    // Needs the mutex held. Requests are counted per type over all connections, faulty or not: an
    // order for Status with occurrence 2 leaves the first Status alone, hits the second and spares
    // the third.
    int seen = ++counts_[static_cast<int>(type)];
    for (const auto& f : faults_)
        if (f.type == type && (f.occurrence == 0 || f.occurrence == seen)) return f;
    return std::nullopt;
}

bool TidehubPeer::checkCredentials(const std::string& body) const {
    const std::string open = "<Credentials>", close = "</Credentials>";
    std::size_t b = body.find(open), e = body.find(close);
    // Both tags must be there in the right order, or the length computed below would wrap around.
    if (b == std::string::npos || e == std::string::npos || e < b) return false;
    std::string given = body.substr(b + open.size(), e - b - open.size());
    std::string password = box_.devicePassword;
    // For "00:1B:2C:3D:4E:5F" the last six characters are ":4E:5F", colon included.
    if (password.empty())
        password =
            box_.hwAddr.size() > 6 ? box_.hwAddr.substr(box_.hwAddr.size() - 6) : box_.hwAddr;
    std::string source = box_.salt + password;
    // A longer source cannot be padded to 64 bytes; the unsigned subtraction below would wrap.
    if (source.size() > 64) return false;
    // The expected text is the salt followed by the MD5 of salt and password padded to 64 bytes.
    // With the default salt (8 characters) and password (6), 50 filler bytes follow.
    std::string block = source + std::string(64 - source.size(), static_cast<char>(box_.filler));
    return given ==
           box_.salt + md5Hex(reinterpret_cast<const unsigned char*>(block.data()), block.size());
}

bool TidehubPeer::answer(int fd, const TidehubRequestRecord& request, bool& loggedOn) {
    using T = TidehubRequestType;
    std::uint32_t cls = request.word[0], code = request.word[1], result = 0;
    std::string body;
    bool closeAfterReply = false;
    std::optional<TidehubFaultOrder> fault;
    {
        std::lock_guard lk(mutex_);
        // Taken before the logon check, so refused requests count as occurrences and can be given
        // a fault too.
        fault = takeFault(request.type);
        auto scripted = [&](const std::vector<int>& states) {
            if (states.empty()) return box_.connState;
            // Steps through the list and then stays on its last entry: {1, 2} yields 1, 2, 2 and
            // so on. An empty list leaves the state as it is.
            return states[std::min(phaseStep_++, states.size() - 1)];
        };
        const bool open = request.type == T::Info || request.type == T::Auth;
        // A request other than Info and Auth on a connection not logged on is sent to the Unknown
        // case, so it changes nothing in the box.
        switch (open || loggedOn ? request.type : T::Unknown) {
            case T::Info:
                body = "<Info><Router><Salt>" + box_.salt + "</Salt><HWAddr>" + box_.hwAddr +
                       "</HWAddr><First>" + box_.first +
                       "</First></Router><Interface name=\"all\"/></Info>";
                break;
            case T::Auth:
                // A wrong password also ends an earlier logon on this connection.
                loggedOn = checkCredentials(request.body);
                result = loggedOn ? 0 : 1;
                body = "<Auth/>";
                break;
            case T::KillOthers:
            case T::FirewallInit:
            case T::Disconnect:
                if (request.type == T::FirewallInit) firewallStarted_ = true;
                if (request.type == T::Disconnect) {
                    phase_ = Phase::Disconnecting;
                    phaseStep_ = 0;
                }
                break;
            case T::Status:
                // The scripted state is stored in the box, so box() shows what the last Status
                // reported.
                if (phase_ == Phase::Connecting) box_.connState = scripted(box_.connectStates);
                if (phase_ == Phase::Disconnecting)
                    box_.connState = scripted(box_.disconnectStates);
                body = "<Status><Router><RebootNeeded>" + std::to_string(box_.rebootNeeded) +
                       "</RebootNeeded></Router><Interface name=\"USB1\"><ConnState>" +
                       std::to_string(box_.connState) + "</ConnState><DevState>" +
                       std::to_string(box_.devState) + "</DevState></Interface></Status>";
                break;
            case T::Diag:
                body = "<Diag><Interface name=\"USB1\"><var name=\"SS\">" + box_.ss +
                       "</var><var name=\"CS\">" + box_.cs + "</var></Interface></Diag>";
                break;
            case T::DialConfig:
                body = "<Config><var name=\"dialScript\">" + box_.dialConfigResult +
                       "</var><var name=\"connectMode\">ok</var><var name=\"userLogin\">ok</var>"
                       "</Config>";
                break;
            case T::FirewallRules:
                body = "<Config><var name=\"firewall\">ok</var></Config>";
                break;
            case T::Reboot:
                box_.rebootNeeded = 0;
                // Returns before the faults are looked at, so an order for Reboot has no effect;
                // false makes serve() drop the connection.
                return false;  // the box reboots without a word
            case T::Connect:
                // Only starts the script; the first Status afterwards reports the first entry of
                // connectStates.
                phase_ = Phase::Connecting;
                phaseStep_ = 0;
                body = "<Config><var name=\"connect\">ok</var></Config>";
                break;
            case T::Unknown:
                // Not a request the box knows, or one from a connection not logged on.
                result = request.type == T::Unknown ? 1 : 2;
                break;
        }
    }

    // The lock is released by now, so the pause of SplitHeader or a slow client does not hold up
    // the test's accessors.
    std::string bytes;
    if (!fault) {
        bytes = frame(cls, code, result, body);
    } else {
        switch (fault->fault) {
            case TidehubFault::ErrorResult:
                bytes = frame(cls, code, fault->resultCode, body);
                break;
            case TidehubFault::MissingField:
                removeElement(body, fault->field);
                bytes = frame(cls, code, result, body);
                break;
            case TidehubFault::ShortReply: {
                std::string end = endTagOf(request.type);
                // Either way the client gets less than the 20 header bytes: "</Info>" is 7 bytes,
                // the cut frame 12, which is three words.
                bytes = end.empty() ? frame(cls, code, result, body).substr(0, 12) : end;
                break;
            }
            case TidehubFault::SplitHeader: {
                std::string whole = frame(cls, code, result, body);
                // The cut falls inside the second word; the pause gives the client time to read
                // the first part alone.
                if (!sendAll(fd, whole.data(), 7)) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(40));
                bytes = whole.substr(7);
                break;
            }
            case TidehubFault::TwoFrames: {
                // Each frame's length word counts its own half: "<Auth/>" is split into 3 and 4
                // bytes.
                std::size_t half = body.size() / 2;
                bytes = frame(cls, code, result, body.substr(0, half)) +
                        frame(cls, code, result, body.substr(half));
                break;
            }
            case TidehubFault::GarbageXml:
                bytes = frame(cls, code, result,
                              std::string("&<<\x01garbage=>") + endTagOf(request.type));
                break;
            case TidehubFault::Silence:
                // The connection stays open, and the next request on it is served.
                return true;
            case TidehubFault::CloseAfter:
                // With closeAfter 0 nothing is sent before the close; a value beyond the frame's
                // end sends all of it.
                bytes = frame(cls, code, result, body).substr(0, fault->closeAfter);
                closeAfterReply = true;
                break;
            case TidehubFault::WrongClass:
                bytes = frame(9, code, result, body);
                break;
        }
    }
    if (!sendAll(fd, bytes.data(), bytes.size())) return false;
    return !closeAfterReply;
}

}  // namespace zintar::peers
