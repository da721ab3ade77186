// The access point peer on its own, driven by hand-made frames over a plain
// socket, so that the dialer tests rest on a peer whose framing is checked.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "peers/tidehub_peer.h"

namespace zintar {
namespace {

using peers::TidehubBox;
using peers::TidehubPeer;
using peers::TidehubRequestType;

// A blocking client that owns its socket: each object is one connection, closed when it goes out
// of scope.
class RawClient {
  public:
    explicit RawClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Limits each recv to five seconds, so a peer that stays silent fails a test instead of
        // hanging it.
        timeval tv{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The result is kept and not asserted, because a refused connection is what one test
        // expects.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawClient() { ::close(fd_); }
    bool connected() const { return connected_; }
    // ASSERT needs a function that returns void, and a failure leaves only this function, not the
    // calling test.
    void send(const std::string& bytes) {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }
    // TCP may deliver a reply in pieces, so this reads on until it has n bytes. It never takes
    // more, which leaves the next reply intact. On a timeout, an error or a closed connection the
    // result is shorter than n.
    std::string read(std::size_t n) {
        std::string out;
        char buf[512];
        while (out.size() < n) {
            ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
            if (got <= 0) break;
            out.append(buf, static_cast<std::size_t>(got));
        }
        return out;
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
};

std::string request(const char* header, const std::string& body) {
    // The header holds zero bytes, so its length of 16 must be given; a plain C string would end
    // at the first one.
    std::string out(header, 16);
    out += static_cast<char>(0);
    out += static_cast<char>(0);
    // The length goes high byte first: the 7 bytes of "<Info/>" become 0 and 7. Two bytes hold at
    // most 65535. With the two zeros before them the whole header is 20 bytes.
    out += static_cast<char>(body.size() >> 8);
    out += static_cast<char>(body.size() & 0xff);
    return out + body;
}

TEST(TidehubBoxPeer, AnswersInfoAndChecksTheCredentialsDigest) {
    TidehubBox box;
    box.salt = "5a1t";
    box.hwAddr = "00:11:22:EEFF01";  // default password: the last six characters
    TidehubPeer peer(box);
    RawClient client(peer.port());
    ASSERT_TRUE(client.connected());

    client.send(request("\0\0\0\2\0\0\0\3\0\0\0\2\0\0\0\0", "<Info/>"));
    std::string header = client.read(20);
    ASSERT_EQ(header.size(), 20u);
    EXPECT_EQ(header.substr(0, 16), std::string("\0\0\0\2\0\0\0\3\0\0\0\2\0\0\0\0", 16));
    // The casts matter where char is signed: a byte of 200 would otherwise widen to -56 and spoil
    // the sum.
    std::size_t length =
        (static_cast<unsigned char>(header[18]) << 8) | static_cast<unsigned char>(header[19]);
    std::string body = client.read(length);
    EXPECT_NE(body.find("<Salt>5a1t</Salt>"), std::string::npos);
    // The closing tag at the very end shows that the length field covers the body exactly.
    EXPECT_EQ(body.substr(body.size() - 7), "</Info>");

    // The digest of an independent MD5 tool is accepted; a wrong one is not.
    const char* auth = "\0\0\0\1\0\0\0\0\0\0\0\2\0\0\0\0";
    client.send(request(auth,
                        "<Auth><Credentials>5a1tddc22bdea6d5376d43da119911cdfa05"
                        "</Credentials></Auth>"));
    // The last of the 16 leading bytes is the result: 0 for accepted, 1 for the digest that
    // differs in its final digit.
    EXPECT_EQ(static_cast<int>(client.read(20)[15]), 0);
    // Takes the 7 bytes of body off the stream, so that the next read starts at a header.
    client.read(7);
    client.send(request(auth,
                        "<Auth><Credentials>5a1tddc22bdea6d5376d43da119911cdfa06"
                        "</Credentials></Auth>"));
    EXPECT_EQ(static_cast<int>(client.read(20)[15]), 1);
    client.read(7);

    auto types = peer.requestTypes();
    std::vector<TidehubRequestType> expected = {TidehubRequestType::Info, TidehubRequestType::Auth,
                                                TidehubRequestType::Auth};
    EXPECT_EQ(types, expected);
}

TEST(TidehubBoxPeer, ControlRequestsNeedALogOnOfTheirOwnConnection) {
    TidehubBox box;
    box.salt = "5a1t";
    box.hwAddr = "00:11:22:EEFF01";
    box.connState = 2;
    TidehubPeer peer(box);
    const char* disconnect = "\0\0\0\5\0\0\0\4\0\0\0\2\0\0\0\0";
    const char* auth = "\0\0\0\1\0\0\0\0\0\0\0\2\0\0\0\0";
    const std::string goodAuth =
        "<Auth><Credentials>5a1tddc22bdea6d5376d43da119911cdfa05</Credentials></Auth>";
    const std::string badAuth =
        "<Auth><Credentials>5a1tddc22bdea6d5376d43da119911cdfa06</Credentials></Auth>";
    // The result code of the reply to a disconnect request sent after `authBody` (none: no Auth).
    auto disconnectResult = [&](const std::string& authBody) {
        // A new connection for each call, so a log-on made in one cannot count for another.
        RawClient client(peer.port());
        EXPECT_TRUE(client.connected());
        if (!authBody.empty()) {
            client.send(request(auth, authBody));
            // The whole reply, 20 bytes of header and 7 of body; what is left unread would be
            // taken for the disconnect reply.
            client.read(27);
        }
        client.send(request(disconnect, "<Interface name=\"USB1\"/>"));
        std::string header = client.read(20);
        // -1 marks a reply that was cut short or did not come, which no expected code equals.
        return header.size() == 20 ? static_cast<int>(header[15]) : -1;
    };
    EXPECT_EQ(disconnectResult(""), 2);
    // A refused log-on counts as none: the code is 2 both times.
    EXPECT_EQ(disconnectResult(badAuth), 2);
    EXPECT_EQ(disconnectResult(goodAuth), 0);
}

TEST(TidehubBoxPeer, RefusesOnOrder) {
    TidehubPeer peer;
    peer.refuse();
    RawClient client(peer.port());
    EXPECT_FALSE(client.connected());
}

}  // namespace
}  // namespace zintar
