/*
 * Runs a test's script against one TCP client on the loopback address, in a background thread. The
 * constructor binds and listens before the thread starts, so a client can connect as soon as the
 * port is known. The thread accepts one connection, lends it to the script and closes the
 * descriptor afterwards. The destructor shuts both sockets down to wake that thread, then joins
 * it; the connection's descriptor is shared between the two under the mutex.
 */
#include "tests/support/loopback_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace zintar::test {

namespace {

// Safety limit for one blocking step of a script.
constexpr int kSafetyMillis = 20000;

bool waitReadable(int fd) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, kSafetyMillis);
    } while (r < 0 && errno == EINTR);
    // A hang-up or socket error also counts as readable, so the accept or recv that follows
    // reports it; only a timeout or a failed poll gives false.
    return r > 0;
}

// Port 0 in the bind lets the kernel choose, so the number has to be asked for afterwards; 0 means
// failure.
std::uint16_t boundPort(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

int bindLoopback() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

void PeerConnection::close() {
    // Only a shutdown: the descriptor number stays taken until the peer's thread closes it.
    if (!closed_) ::shutdown(fd_, SHUT_RDWR);
    closed_ = true;
}

bool PeerConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        if (closed_) return false;
        // A send may take only part of the bytes, hence the loop; without MSG_NOSIGNAL a vanished
        // client would raise SIGPIPE and end the test program.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::size_t PeerConnection::readSome(char* out, std::size_t size) {
    if (closed_ || !waitReadable(fd_)) return 0;
    ssize_t n;
    do {
        n = ::recv(fd_, out, size, 0);
    } while (n < 0 && errno == EINTR);
    // A timeout returns 0 earlier without setting this, so waitForClose can tell a silent client
    // from a closed one.
    if (n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE))) closedByClient_ = true;
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::optional<std::string> PeerConnection::readExactly(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        std::size_t k = readSome(out.data() + got, n - got);
        if (k == 0) return std::nullopt;
        got += k;
    }
    return out;
}

// The delimiter is part of the result: with "\r\n", the stream "OK\r\nNEXT" gives "OK\r\n" and
// leaves "NEXT" unread.
std::optional<std::string> PeerConnection::readUntil(std::string_view delimiter) {
    std::string out;
    char c;
    // Byte by byte, so nothing after the delimiter is taken from the stream.
    while (out.size() < delimiter.size() ||
           std::string_view(out).substr(out.size() - delimiter.size()) != delimiter) {
        if (readSome(&c, 1) == 0) return std::nullopt;
        out.push_back(c);
    }
    return out;
}

std::string PeerConnection::readToEnd() {
    std::string out;
    char buf[16384];
    for (;;) {
        std::size_t k = readSome(buf, sizeof buf);
        if (k == 0) return out;
        out.append(buf, k);
    }
}

LoopbackPeer::LoopbackPeer(Script script) {
    listenFd_ = bindLoopback();
    if (listenFd_ < 0 || ::listen(listenFd_, 4) != 0) return;
    port_ = boundPort(listenFd_);
    thread_ = std::thread([this, script = std::move(script)] {
        if (!waitReadable(listenFd_)) return;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        {
            std::lock_guard lk(m_);
            connectionFd_ = fd;
        }
        PeerConnection connection(fd);
        script(connection);
        // Close and reset share one lock, so the destructor cannot shut down a number already
        // reused elsewhere.
        std::lock_guard lk(m_);
        ::close(fd);
        connectionFd_ = -1;
    });
}

LoopbackPeer::~LoopbackPeer() {
    if (thread_.joinable()) {
        // Wakes a script still waiting for its client, or a peer still waiting for one.
        ::shutdown(listenFd_, SHUT_RDWR);
        {
            std::lock_guard lk(m_);
            if (connectionFd_ >= 0) ::shutdown(connectionFd_, SHUT_RDWR);
        }
        // Joined before the listening socket is closed, since the thread may still be using it.
        thread_.join();
    }
    if (listenFd_ >= 0) ::close(listenFd_);
}

RefusingPort::RefusingPort() {
    fd_ = bindLoopback();
    if (fd_ >= 0) port_ = boundPort(fd_);
}

RefusingPort::~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace zintar::test
