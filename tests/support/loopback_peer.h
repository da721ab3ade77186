#pragma once
// A tiny blocking TCP server on 127.0.0.1 for socket tests: it listens on a
// free port, accepts one connection and runs a script on it in its own thread.
// Every blocking call gives up after a generous safety limit, and the peer
// hangs up when it goes away, so a broken test fails instead of hanging.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace zintar::test {

class PeerConnection {
  public:
    explicit PeerConnection(int fd) : fd_(fd) {}
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    bool send(std::string_view bytes);
    // nullopt when the connection ends first.
    std::optional<std::string> readExactly(std::size_t n);
    std::optional<std::string> readUntil(std::string_view delimiter);
    // Everything until the client closes.
    std::string readToEnd();
    // True once the client has closed (reads and drops what still arrives).
    bool waitForClose() {
        readToEnd();
        return closedByClient_;
    }
    // Closes our side (the client reads the end of the stream).
    void close();
    int fd() const { return fd_; }

  private:
    // One recv(); 0 at the end of the stream or on error.
    std::size_t readSome(char* out, std::size_t size);

    int fd_;  // closed by LoopbackPeer once the script is done
    bool closed_ = false;
    bool closedByClient_ = false;
};

class LoopbackPeer {
  public:
    using Script = std::function<void(PeerConnection&)>;
    // The script runs once a client connects.
    explicit LoopbackPeer(Script script);
    ~LoopbackPeer();  // hangs up and waits for the script to end
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    std::uint16_t port() const { return port_; }

  private:
    int listenFd_ = -1;
    std::uint16_t port_ = 0;
    std::mutex m_;
    int connectionFd_ = -1;  // guarded by m_
    std::thread thread_;
};

// A port on 127.0.0.1 that is bound but not listening: connecting to it is
// refused. The port stays reserved for the object's lifetime.
class RefusingPort {
  public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    std::uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace zintar::test
