// The dialer base with a real device connection on loopback TCP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "link/dial_base.h"
#include "tests/support/recording_commander.h"
#include "tests/support/test_env.h"

namespace zintar {
namespace {

// A device that accepts one connection and records what it receives.
class LoopbackDevice {
  public:
    LoopbackDevice() {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(listen_, 1), 0);
        socklen_t len = sizeof a;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~LoopbackDevice() {
        if (conn_ >= 0) ::close(conn_);
        ::close(listen_);
    }
    std::uint16_t port() const { return port_; }
    void accept() {
        conn_ = ::accept(listen_, nullptr, nullptr);
        timeval tv{10, 0};  // a guard against a hang, not a measured time
        ::setsockopt(conn_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    // Everything received until the peer closes; nullopt when it did not close.
    std::optional<std::string> readUntilClosed() {
        std::string out;
        char buf[256];
        for (;;) {
            ssize_t n = ::recv(conn_, buf, sizeof buf, 0);
            if (n == 0) return out;
            if (n < 0) return std::nullopt;
            out.append(buf, static_cast<std::size_t>(n));
        }
    }

    std::string readSome() {
        char buf[256];
        ssize_t n = ::recv(conn_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }

  private:
    int listen_ = -1;
    int conn_ = -1;
    std::uint16_t port_ = 0;
};

// Connects on log-on and writes a command one step later.
class SocketDialer : public ipDialBase {
  protected:
    void logonOnQueue(const std::string& address, std::uint16_t port) override {
        createQueue("com.brovik.controlQueueTest");
        auto s = AsyncSocket::create(socketOwner(), queue);
        setSocket(s);
        s->connect(address, port, logon_timeout);
    }
    void getStatusOnQueue(const std::string&, std::uint16_t) override {}
    void disconnectOnQueue() override {}
    void sendStatusToCommanderOnQueue() override {}

    void socketDidConnect(AsyncSocket& s, const std::string& host, std::uint16_t) override {
        statusLine("connected to " + host);
        afterOnQueue(0.2, [this] {
            if (auto s = socket()) s->write(std::string("AT\r\n"), connect_timeout, 0);
            statusLine("wrote");
        });
    }
    void socketDidDisconnect(AsyncSocket&, const std::optional<SocketError>&) override {
        statusLine("disconnected");
    }
};

TEST(DialBasePeer, AReleasedDialerClosesItsDeviceSocketWithoutSending) {
    test::TempDataDir data;
    LoopbackDevice device;
    auto commander = std::make_shared<test::RecordingCommander>();
    auto dialer = std::make_shared<SocketDialer>();
    std::weak_ptr<SocketDialer> weak = dialer;
    dialer->setCommander(commander);
    dialer->logon("127.0.0.1", device.port());
    device.accept();
    ASSERT_TRUE(commander->waitFor([&] { return commander->hasLine("connected to 127.0.0.1"); }));

    // The commander lets the dialer go while its delayed write is pending.
    dialer->setCommander({});
    dialer.reset();
    ASSERT_TRUE(runMainLoopUntil([&] { return weak.expired(); }, 10));
    EXPECT_EQ(device.readUntilClosed(), std::optional<std::string>(""));
    drainMainQueue();
    EXPECT_EQ(commander->lines(), std::vector<std::string>{"connected to 127.0.0.1"});
}

TEST(DialBasePeer, AKeptDialerSendsItsDelayedCommand) {
    // The counterpart of the test above: the same step reaches the device.
    test::TempDataDir data;
    LoopbackDevice device;
    auto commander = std::make_shared<test::RecordingCommander>();
    auto dialer = std::make_shared<SocketDialer>();
    dialer->setCommander(commander);
    dialer->logon("127.0.0.1", device.port());
    device.accept();
    ASSERT_TRUE(commander->waitFor([&] { return commander->hasLine("wrote"); }));
    EXPECT_EQ(device.readSome(), "AT\r\n");
}

}  // namespace
}  // namespace zintar
