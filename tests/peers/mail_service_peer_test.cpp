// The mail service peer driven by a scripted raw-TCP client: log-on, upload
// with resume, download with resume, the acknowledgements, goodbye, and the
// faults that the client's tests order.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <map>
#include <random>

#include "peers/bz2.h"
#include "peers/mail_service.h"
#include "tests/support/test_env.h"

namespace zintar::peers {
namespace {

// A blocking client. A receive time-out guards against a hang only; no test
// depends on timing.
class RawClient {
  public:
    // `receiveBuffer` > 0: the socket's receive buffer (set before connecting, so that the
    // window it offers stays that small).
    explicit RawClient(std::uint16_t port, int receiveBuffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{15, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (receiveBuffer > 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawClient() { close(); }
    bool connected() const { return connected_; }
    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Reads until `delimiter` has arrived (inclusive) or the connection ends.
    std::string readUntil(std::string_view delimiter) {
        while (pending_.find(delimiter) == std::string::npos && fill()) {
        }
        std::size_t at = pending_.find(delimiter);
        std::size_t n = at == std::string::npos ? pending_.size() : at + delimiter.size();
        std::string out = pending_.substr(0, n);
        pending_.erase(0, n);
        return out;
    }
    std::string readExactly(std::size_t n) {
        while (pending_.size() < n && fill()) {
        }
        std::string out = pending_.substr(0, std::min(n, pending_.size()));
        pending_.erase(0, out.size());
        return out;
    }
    // Everything until the server closes.
    std::string readToEnd() {
        while (fill()) {
        }
        return std::exchange(pending_, {});
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Bytes the host received that the program has not read yet (read ones included).
    std::size_t held() const {
        int queued = 0;
        ::ioctl(fd_, SIOCINQ, &queued);
        return pending_.size() + static_cast<std::size_t>(queued);
    }
    // Ends the connection at once, as a program that dies does: what was not read is lost.
    void reset() {
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close();
    }

  private:
    bool fill() {
        char buf[65536];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        pending_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    int fd_ = -1;
    bool connected_ = false;
    std::string pending_;
};

const std::string kNetIni = "[HOSTS]\r\nmail=127.0.0.1:3333\r\n";

std::string mailFile(const std::string& to, const std::string& subject, std::size_t noise = 0) {
    std::mt19937 rng(static_cast<unsigned>(noise + subject.size()));
    std::string body;
    for (std::size_t i = 0; i < noise; ++i) body.push_back(static_cast<char>('A' + rng() % 50));
    return "From: Ann <ann@zintar.example>\r\nTo: <" + to + ">\r\nForward-Path: <" + to +
           ">\r\nSubject: " + subject + "\r\nMime-Version: 1.0\r\n\r\nhello " + body + "\r\n";
}

std::string entry(const std::string& name, const std::string& bytes) {
    return name + " " + std::to_string(bytes.size()) + "\n" + bytes;
}

std::string batchOf(const std::string& plain) {
    return bz2Compress(plain).value();
}

std::string logon(const std::string& user = "ann", const std::string& password = "secret") {
    return "login " + user + " " + password + " i1.0 0 0\r\n";
}

std::string chk(std::uint64_t a, std::uint64_t b, std::uint64_t c, int d) {
    return "chk " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c) + " " +
           std::to_string(d) + " " + std::to_string(csum(kNetIni)) + "\r\n\r\n";
}

class MailServicePeer : public ::testing::Test {
  protected:
    void SetUp() override { startWith({}); }

    void startWith(const std::string& mailDir,
                   const std::function<void(MailServiceConfig&)>& adjust = {}) {
        service_.reset();
        MailServiceConfig config;
        config.domain = "zintar.example";
        config.accounts = {{"ann", "secret"}, {"bob", "hunter22"}};
        config.netIni = kNetIni;
        config.idPrefix = "t1";
        config.mailDir = mailDir;
        if (adjust) adjust(config);
        service_ = std::make_unique<MailService>(config);
        ASSERT_TRUE(service_->start());
    }

    RawClient connect() { return RawClient(service_->port()); }
    void waitClosed() {
        ASSERT_TRUE(service_->waitUntil([&] { return service_->openConnections() == 0; }));
    }

    std::unique_ptr<MailService> service_;
};

TEST_F(MailServicePeer, LogonRefusalsEndTheConnection) {
    const struct {
        const char* what;
        std::string line;
        std::string reply;
    } cases[] = {
        {"wrong password", logon("ann", "nope"), "ERR invalid user name or password\r\n\r\n"},
        {"unknown user", logon("carol", "secret"), "ERR invalid user name or password\r\n\r\n"},
        {"five fields", "login ann secret i1.0 0\r\n", "ERR malformed log-on\r\n\r\n"},
        {"version without i", "login ann secret 1.0 0 0\r\n", "ERR malformed log-on\r\n\r\n"},
        {"line without CR", "login ann secret i1.0 0 0\n", "ERR malformed command\r\n\r\n"},
        {"command before log-on", "xget 0\r\n", "ERR log on first\r\n\r\n"},
        {"overlong line", std::string(2000, 'x') + "\r\n", "ERR line too long\r\n\r\n"},
    };
    for (const auto& c : cases) {
        RawClient client = connect();
        ASSERT_TRUE(client.connected());
        client.send(c.line);
        EXPECT_EQ(client.readToEnd(), c.reply) << c.what;
    }
    EXPECT_EQ(service_->counters().logons, 0);
}

TEST_F(MailServicePeer, LogonRefreshAndGoodbye) {
    RawClient client = connect();
    client.send(logon());
    EXPECT_EQ(client.readUntil("\r\n\r\n"), chk(0, 0, 0, 0));
    client.send("xini\r\n");
    std::string sizeLine = client.readUntil("\r\n\r\n");
    std::size_t size = std::stoul(sizeLine);
    EXPECT_EQ(bz2Decompress(client.readExactly(size), 1 << 20).value_or(""), kNetIni);
    client.send("xsvrrst\r\n");
    EXPECT_EQ(client.readUntil("\r\n"), "OK\r\n");
    client.send("BYE\r\n");
    EXPECT_EQ(client.readToEnd(), "BYE\r\n");
    waitClosed();
    auto t = service_->transcripts();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].received, logon() + "xini\r\nxsvrrst\r\nBYE\r\n");
    EXPECT_EQ(t[0].user, "ann");
    EXPECT_FALSE(t[0].open);
}

TEST_F(MailServicePeer, UploadResumesAfterADropAndDeliversToLocalAccounts) {
    std::string toBob = mailFile("bob@zintar.example", "for bob", 6000);
    std::string plain =
        entry("temp-1.eml", toBob) +
        entry("inboundControlMessage.eml", mailFile("mailbot@zintar.example", "x")) +
        entry("temp0.eml", mailFile("someone@elsewhere.example", "away"));
    std::string batch = batchOf(plain);
    ASSERT_GT(batch.size(), 2000u);
    service_->addFault({Phase::UploadBody, 1000});

    {
        RawClient client = connect();
        client.send(logon());
        EXPECT_EQ(client.readUntil("\r\n\r\n"), chk(0, 0, 0, 0));
        client.send("xsend client.x.bz2 " + std::to_string(batch.size()) + " 0\r\n" + batch);
        EXPECT_EQ(client.readToEnd(), "");
    }
    waitClosed();
    EXPECT_EQ(service_->account("ann").partialUpload, batch.substr(0, 1000));

    RawClient client = connect();
    client.send(logon());
    EXPECT_EQ(client.readUntil("\r\n\r\n"), chk(0, 1000, 0, 0));
    client.send("xsend client.x.bz2 " + std::to_string(batch.size() - 1000) + " 1\r\n" +
                batch.substr(1000));
    EXPECT_EQ(client.readUntil("\r\n\r\n"), "ACK\r\n\r\n");
    client.send(logon());  // the log-on that follows an upload
    EXPECT_EQ(client.readUntil("\r\n\r\n"), chk(0, 0, 0, csum(batch)));
    client.send("BYE\r\n");
    EXPECT_EQ(client.readToEnd(), "BYE\r\n");

    auto batches = service_->receivedBatches();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].raw, batch);
    EXPECT_TRUE(batches[0].accepted);
    ASSERT_EQ(batches[0].decoded.batch.entries.size(), 3u);
    // Only the mail to bob is for a local account.
    auto bob = service_->account("bob");
    ASSERT_EQ(bob.queued.size(), 1u);
    EXPECT_EQ(bob.queued[0].bytes, "X-QZM-ID: " + bob.queued[0].id + "\r\n" + toBob);
    EXPECT_EQ(service_->counters().mailsDelivered, 1);
}

TEST_F(MailServicePeer, RefusedAndUnansweredUploads) {
    std::string batch = batchOf(entry("temp-1.eml", mailFile("ann@zintar.example", "self")));
    std::string junk(60, 'j');
    {
        RawClient client = connect();
        client.send(logon());
        client.readUntil("\r\n\r\n");
        client.send("xsend client.x.bz2 60 0\r\n" + junk);
        EXPECT_EQ(client.readUntil("\r\n\r\n"), "NAK batch refused\r\n\r\n");
        service_->refuseNextUploads(1);
        client.send("xsend client.x.bz2 " + std::to_string(batch.size()) + " 0\r\n" + batch);
        EXPECT_EQ(client.readUntil("\r\n\r\n"), "NAK batch refused\r\n\r\n");
        // The acknowledgement of an accepted batch is lost: the connection just ends.
        service_->loseNextUploadAck();
        client.send("xsend client.x.bz2 " + std::to_string(batch.size()) + " 0\r\n" + batch);
        EXPECT_EQ(client.readToEnd(), "");
    }
    waitClosed();
    // The next log-on tells the client the batch arrived whole (D) and that mail waits.
    RawClient client = connect();
    client.send(logon());
    EXPECT_EQ(client.readUntil("\r\n\r\n"), chk(0, 0, 1, csum(batch)));
    auto c = service_->counters();
    EXPECT_EQ(c.uploadsRefused, 2);
    EXPECT_EQ(c.uploadsAccepted, 1);
}

TEST_F(MailServicePeer, StalledUploadKeepsWhatArrivedAndAFreshStartDropsIt) {
    std::string batch = batchOf(entry("temp-1.eml", mailFile("bob@zintar.example", "x", 5000)));
    service_->addFault({Phase::UploadBody, 500, 0, Fault::Action::Stall});
    RawClient stalled = connect();
    stalled.send(logon());
    stalled.readUntil("\r\n\r\n");
    stalled.send("xsend client.x.bz2 " + std::to_string(batch.size()) + " 0\r\n" + batch);
    ASSERT_TRUE(
        service_->waitUntil([&] { return service_->account("ann").partialUpload.size() == 500; }));
    EXPECT_EQ(service_->openConnections(), 1);
    service_->releaseStalled();
    EXPECT_EQ(stalled.readToEnd(), "");
    waitClosed();

    RawClient client = connect();
    client.send(logon());
    EXPECT_EQ(client.readUntil("\r\n\r\n"), chk(0, 500, 0, 0));
    // Restart flag 0: the held bytes belong to no batch the client still has.
    client.send("xsend client.x.bz2 " + std::to_string(batch.size()) + " 0\r\n" + batch);
    EXPECT_EQ(client.readUntil("\r\n\r\n"), "ACK\r\n\r\n");
    EXPECT_EQ(service_->receivedBatches().at(0).raw, batch);
}

// A client that logs on again has given up its older connection: bytes that
// still arrive there (a dead link delivering late) never join the partial
// upload the new connection resumes. Ordered as a fault, they still do.
TEST_F(MailServicePeer, OnlyTheNewestConnectionOfAnAccountIsServed) {
    std::string batch = batchOf(entry("temp-1.eml", mailFile("bob@zintar.example", "x", 3000)));
    const std::string head = batch.substr(0, 400), rest = batch.substr(400);
    const std::string late(rest.size(), 'z');
    for (bool fault : {false, true}) {
        SCOPED_TRACE(fault ? "superseded connections served" : "newest only");
        startWith({});
        service_->serveSupersededConnections(fault);
        RawClient old = connect();
        old.send(logon());
        old.readUntil("\r\n\r\n");
        old.send("xsend client.x.bz2 " + std::to_string(batch.size()) + " 0\r\n" + head);
        ASSERT_TRUE(service_->waitUntil(
            [&] { return service_->account("ann").partialUpload.size() == head.size(); }));

        RawClient client = connect();
        client.send(logon());
        EXPECT_EQ(client.readUntil("\r\n\r\n"), chk(0, head.size(), 0, 0));
        old.send(late);
        if (fault) {
            // The late bytes complete the old upload, which fails and takes the held bytes.
            ASSERT_TRUE(service_->waitUntil([&] { return service_->counters().uploadsRefused == 1; }));
        } else {
            ASSERT_TRUE(service_->waitUntil([&] { return !service_->transcripts()[0].open; }));
        }
        client.send("xsend client.x.bz2 " + std::to_string(rest.size()) + " 1\r\n" + rest);
        if (fault) {
            EXPECT_EQ(client.readUntil("\r\n\r\n"), "NAK batch refused\r\n\r\n");
        } else {
            EXPECT_EQ(client.readUntil("\r\n\r\n"), "ACK\r\n\r\n");
            ASSERT_EQ(service_->receivedBatches().size(), 1u);
            EXPECT_EQ(service_->receivedBatches()[0].raw, batch);
        }
    }
}

// A connection on which nothing moves (a client gone without closing) is closed.
TEST_F(MailServicePeer, IdleConnectionsAreClosed) {
    startWith({}, [](MailServiceConfig& c) { c.idleTimeout = std::chrono::milliseconds(300); });
    RawClient silent = connect();
    EXPECT_EQ(silent.readToEnd(), "");  // returns once the service has closed it
    waitClosed();
    EXPECT_FALSE(service_->transcripts().at(0).open);
}

// Reads a download: the header line's fields, and the body.
struct Download {
    std::string header;
    std::string body;
};

Download xget(RawClient& client, std::uint64_t offset) {
    client.send("xget " + std::to_string(offset) + "\r\n");
    Download d;
    d.header = client.readUntil("\r\n\r\n");
    std::size_t first = d.header.find(' ');
    std::size_t second = d.header.find(' ', first + 1);
    std::size_t size = std::stoul(d.header.substr(first + 1, second - first - 1));
    d.body = client.readExactly(size);
    return d;
}

TEST_F(MailServicePeer, DownloadResumesAndIsAcknowledged) {
    std::string m1 = mailFile("ann@zintar.example", "one", 3000);
    std::string m2 = mailFile("ann@zintar.example", "two", 3000);
    std::string id1 = service_->queueMail("ann", m1);
    std::string id2 = service_->queueMail("ann", m2);
    service_->addFault({Phase::DownloadBody, 100});

    std::string first;
    {
        RawClient client = connect();
        client.send(logon());
        EXPECT_EQ(client.readUntil("\r\n\r\n"), chk(0, 0, 2, 0));
        client.send("xget 0\r\n");
        std::string header = client.readUntil("\r\n\r\n");
        std::size_t size = service_->account("ann").batch.size();
        EXPECT_EQ(header, "inbound.bz2 " + std::to_string(size) + " 2\r\n\r\n");
        first = client.readToEnd();
        EXPECT_EQ(first.size(), 100u);
    }
    waitClosed();

    RawClient client = connect();
    client.send(logon());
    EXPECT_EQ(client.readUntil("\r\n\r\n"), chk(100, 0, 2, 0));
    Download rest = xget(client, 100);
    std::string batch = service_->account("ann").batch;
    EXPECT_EQ(rest.header, "inbound.bz2 " + std::to_string(batch.size() - 100) + " -1\r\n\r\n");
    EXPECT_EQ(first + rest.body, batch);
    client.send("ACK\r\nBYE\r\n");
    EXPECT_EQ(client.readToEnd(), "BYE\r\n");
    waitClosed();

    // The batch: the list, the delimiter, then the mail files with their ids.
    std::string plain = bz2Decompress(batch, 1 << 20).value_or("");
    std::string f1 = "X-QZM-ID: " + id1 + "\r\n" + m1;
    std::string f2 = "X-QZM-ID: " + id2 + "\r\n" + m2;
    EXPECT_EQ(plain, id1 + " " + std::to_string(f1.size()) + "\r\n" + id2 + " " +
                         std::to_string(f2.size()) + "\r\n\r\n" + f1 + f2);
    auto ann = service_->account("ann");
    EXPECT_EQ(ann.delivered, (std::vector<std::string>{id1, id2}));
    EXPECT_TRUE(ann.queued.empty());
    EXPECT_TRUE(ann.batch.empty());

    RawClient again = connect();
    again.send(logon());
    EXPECT_EQ(again.readUntil("\r\n\r\n"), chk(0, 0, 0, 0));
    Download none = xget(again, 0);
    EXPECT_EQ(none.header, "inbound.bz2 0 0\r\n\r\n");
}

TEST_F(MailServicePeer, XackSettlesALostAcknowledgementAndTheNextBatchGoesWhole) {
    service_->queueMail("ann", mailFile("ann@zintar.example", "one"));
    std::size_t size = 0;
    {
        RawClient client = connect();
        client.send(logon());
        client.readUntil("\r\n\r\n");
        size = xget(client, 0).body.size();
        // The client splits the batch but its "ACK" never arrives.
        service_->addFault({Phase::AckLine, 2});
        client.send("ACK\r\n");
        EXPECT_EQ(client.readToEnd(), "");
    }
    waitClosed();
    EXPECT_EQ(service_->account("ann").inBatch.size(), 1u);
    std::string id2 = service_->queueMail("ann", mailFile("ann@zintar.example", "two"));

    RawClient client = connect();
    client.send(logon());
    EXPECT_EQ(client.readUntil("\r\n\r\n"), chk(size, 0, 2, 0));
    client.send("xack " + std::to_string(size) + "\r\n");
    Download next = xget(client, size);  // the client holds none of the next batch
    EXPECT_EQ(next.header, "inbound.bz2 " + std::to_string(next.body.size()) + " 1\r\n\r\n");
    EXPECT_EQ(next.body, service_->account("ann").batch);
    EXPECT_EQ(service_->counters().xacksAccepted, 1);
    EXPECT_EQ(service_->account("ann").inBatch[0].id, id2);
}

TEST_F(MailServicePeer, ServerResetRestartsTheDownload) {
    service_->queueMail("ann", mailFile("ann@zintar.example", "one", 2000));
    service_->addFault({Phase::DownloadBody, 50});
    {
        RawClient client = connect();
        client.send(logon());
        client.readUntil("\r\n\r\n");
        client.send("xget 0\r\n");
        client.readToEnd();
    }
    waitClosed();
    RawClient client = connect();
    client.send(logon());
    EXPECT_EQ(client.readUntil("\r\n\r\n"), chk(50, 0, 1, 0));
    client.send("xsvrrst\r\n");
    EXPECT_EQ(client.readUntil("\r\n"), "OK\r\n");
    client.send(logon());
    EXPECT_EQ(client.readUntil("\r\n\r\n"), chk(0, 0, 1, 0));
}

TEST_F(MailServicePeer, OrderedFaults) {
    // A refused connection carries no byte; the next one is served.
    service_->refuseConnections(1);
    {
        RawClient refused = connect();
        EXPECT_EQ(refused.readToEnd(), "");
    }
    EXPECT_TRUE(service_->waitUntil([&] { return service_->counters().refusedConnections == 1; }));

    // Replies split into 3-byte segments arrive whole; an override replaces one reply.
    service_->setSplitReplies(3);
    service_->overrideReply(Phase::LogonReply, "CHK 0 0 0 0 0\r\n\r\n", 2);
    {
        RawClient client = connect();
        client.send(logon());
        EXPECT_EQ(client.readUntil("\r\n\r\n"), chk(0, 0, 0, 0));
        client.send(logon());
        EXPECT_EQ(client.readUntil("\r\n\r\n"), "CHK 0 0 0 0 0\r\n\r\n");
        // A cut after the whole "BYE" line: acted on (counted), but not answered.
        service_->addFault({Phase::ByeLine, 5});
        client.send("BYE\r\n");
        EXPECT_EQ(client.readToEnd(), "");
    }
    EXPECT_EQ(service_->counters().byes, 1);
    service_->setSplitReplies(0);
    waitClosed();

    // A stall in the download body holds the connection after k bytes until released.
    service_->queueMail("ann", mailFile("ann@zintar.example", "stalled", 4000));
    service_->addFault({Phase::DownloadBody, 10, 0, Fault::Action::Stall});
    service_->setTrickle(4, std::chrono::milliseconds(1));
    RawClient client = connect();
    client.send(logon());
    client.readUntil("\r\n\r\n");
    client.send("xget 0\r\n");
    client.readUntil("\r\n\r\n");
    EXPECT_EQ(client.readExactly(10).size(), 10u);
    EXPECT_TRUE(service_->waitUntil([&] { return service_->account("ann").batchSent == 10; }));
    EXPECT_EQ(service_->openConnections(), 1);
    service_->releaseStalled();
    EXPECT_EQ(client.readToEnd(), "");
    waitClosed();
}

TEST_F(MailServicePeer, MailFolderIsOfferedToEveryAccountOnce) {
    test::TempDir dir;
    test::writeFileOrDie(dir.file("welcome.eml"), mailFile("you@zintar.example", "Welcome"));
    test::writeFileOrDie(dir.file("own-id.eml"),
                         "X-QZM-ID: fixed-1\r\n" + mailFile("you@zintar.example", "Hello"));
    startWith(dir.path());
    for (const char* user : {"ann", "bob"}) {
        RawClient client = connect();
        client.send(logon(user, user == std::string("ann") ? "secret" : "hunter22"));
        EXPECT_EQ(client.readUntil("\r\n\r\n"), chk(0, 0, 2, 0)) << user;
        xget(client, 0);
        client.send("ACK\r\nBYE\r\n");
        client.readToEnd();
    }
    auto ann = service_->account("ann");
    ASSERT_EQ(ann.delivered.size(), 2u);
    EXPECT_EQ(ann.delivered[0], "fixed-1");  // files in name order; an own valid id is kept
    EXPECT_EQ(ann.delivered[1].rfind("demo-", 0), 0u);
    RawClient again = connect();
    again.send(logon());
    EXPECT_EQ(again.readUntil("\r\n\r\n"), chk(0, 0, 0, 0));
}

// Beyond loopback (the far end of a test link) the server listens only when
// told, and then only for the accounts it was given.
TEST_F(MailServicePeer, ListensBeyondLoopbackOnlyWhenToldAndWithGivenAccounts) {
    struct Case {
        bool told;
        bool enroll;
        bool starts;
    } cases[] = {{false, false, false}, {true, true, false}, {true, false, true}};
    for (const auto& c : cases) {
        MailServiceConfig config;
        config.host = "0.0.0.0";
        config.beyondLoopback = c.told;
        config.enrollOnFirstLogon = c.enroll;
        config.accounts = {{"ann", "secret"}};
        MailService service(config);
        std::string error;
        ASSERT_EQ(service.start(&error), c.starts) << c.told << c.enroll << " " << error;
        if (!c.starts) continue;
        RawClient client(service.port());
        client.send(logon());
        EXPECT_EQ(client.readUntil("\r\n\r\n").rfind("chk ", 0), 0u);
    }
}

TEST_F(MailServicePeer, WebLogOnOpensTheProxyOrIsRefusedForTheAccount) {
    test::TempDir dir;
    test::writeFileOrDie(dir.file("welcome.eml"), mailFile("you@zintar.example", "Welcome"));
    startWith(dir.path());
    const std::string web = "login ann secret i1.0 99 0\r\n";
    {
        RawClient client = connect();
        client.send(web);
        // The reply of any log-on; the mail folder is not offered to a web log-on.
        EXPECT_EQ(client.readUntil("\r\n\r\n"), chk(0, 0, 0, 0));
        client.send("BYE\r\n");
        EXPECT_EQ(client.readToEnd(), "BYE\r\n");
    }
    EXPECT_EQ(service_->counters().webAccessGranted, 1);

    service_->refuseWebAccess("ann");
    {
        RawClient client = connect();
        client.send(web);
        EXPECT_EQ(client.readToEnd(), "ERR web access denied\r\n\r\n");
    }
    // The same account still logs on for mail, and then gets the folder's mail.
    RawClient client = connect();
    client.send(logon());
    EXPECT_EQ(client.readUntil("\r\n\r\n"), chk(0, 0, 1, 0));
    auto counters = service_->counters();
    EXPECT_EQ(counters.webAccessGranted, 1);
    EXPECT_EQ(counters.webAccessRefused, 1);
    EXPECT_TRUE(service_->account("ann").webAccessRefused);
}

// --- What the service delivers, and what it refuses -----------------------------------

// A mail file with this "Forward-Path" header block (name included) and nothing else odd.
std::string mailWithPath(const std::string& forwardPath) {
    return "From: Ann <ann@zintar.example>\r\nTo: Bob <bob@zintar.example>\r\n" + forwardPath +
           "Subject: hello\r\nMime-Version: 1.0\r\n\r\nhello\r\n";
}

// "Forward-Path: <a>,<b>,..." folded after a comma wherever a line would pass 998
// characters, as a mail file must carry a long list.
std::string forwardPathHeader(const std::vector<std::string>& addresses) {
    std::string out = "Forward-Path: ";
    std::size_t line = out.size();
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        std::string item = "<" + addresses[i] + ">" + (i + 1 < addresses.size() ? "," : "");
        if (i > 0 && line + item.size() > 998) {
            out += "\r\n ";
            line = 1;
        }
        out += item;
        line += item.size();
    }
    return out + "\r\n";
}

// Sends a batch and returns the service's answer.
std::string upload(RawClient& client, const std::string& batch) {
    client.send("xsend client.x.bz2 " + std::to_string(batch.size()) + " 0\r\n" + batch);
    return client.readUntil("\r\n\r\n");
}

TEST_F(MailServicePeer, DeliversOneCopyToEachRecipientInForwardPath) {
    for (int n : {5, 50, 500}) {
        SCOPED_TRACE(std::to_string(n) + " recipients");
        startWith({});
        // Two of the service's own accounts (one written in capitals, and once more as
        // another item), the robot, and the rest elsewhere.
        std::vector<std::string> addresses{"bob@zintar.example", "ANN@Zintar.Example",
                                           "mailbot@zintar.example"};
        for (int i = 3; i < n; ++i)
            addresses.push_back("reader." + std::to_string(i) + "@far-away.example.org");
        addresses.push_back("bob@ZINTAR.example");
        std::string mail = mailWithPath(forwardPathHeader(addresses));
        RawClient client = connect();
        client.send(logon());
        client.readUntil("\r\n\r\n");
        ASSERT_EQ(upload(client, batchOf(entry("temp-1.eml", mail) + entry("temp0.xeml", mail))),
                  "ACK\r\n\r\n");

        std::map<std::string, int> copies;
        int robot = 0, relayed = 0;
        for (const auto& d : service_->deliveries()) {
            ++copies[d.recipient];
            robot += d.to == Delivery::To::Robot;
            relayed += d.to == Delivery::To::Relayed;
        }
        // Each distinct address, of each of the two files, once.
        EXPECT_EQ(copies.size(), static_cast<std::size_t>(n));
        for (const auto& [address, count] : copies) EXPECT_EQ(count, 2) << address;
        EXPECT_EQ(robot, 2);
        EXPECT_EQ(relayed, 2 * (n - 3));
        EXPECT_EQ(service_->account("bob").queued.size(), 2u);
        EXPECT_EQ(service_->account("ann").queued.size(), 2u);
    }
}

// What the service could not deliver is refused as a whole, never acknowledged and
// dropped: the client keeps its messages.
TEST_F(MailServicePeer, RefusesABatchWithAMailItCannotDeliver) {
    const std::string good = mailWithPath("Forward-Path: <bob@zintar.example>\r\n");
    // A Forward-Path line of `length` characters (before its CRLF) for bob and ann.
    auto lineOf = [](std::size_t length, const std::string& end) {
        const std::string head = "Forward-Path: <bob@zintar.example>,";
        const std::string tail = "<ann@zintar.example>" + end;
        return head + std::string(length - head.size() - tail.size(), ' ') + tail + "\r\n";
    };
    const struct {
        const char* what;
        std::string batch;
    } cases[] = {
        {"encoded",
         batchOf(
             entry("temp-1.eml",
                   mailWithPath("Forward-Path: =?us-ascii?Q?=3Cbob=40zintar=2Eexample=3E?=\r\n")))},
        {"encoded and folded",
         batchOf(entry("temp-1.eml", mailWithPath("Forward-Path: =?us-ascii?Q?=3Cbob=40zintar?=\r\n"
                                                  " =?us-ascii?Q?=2Eexample=3E?=\r\n")))},
        {"empty", batchOf(entry("temp-1.eml", mailWithPath("Forward-Path: \r\n")))},
        {"missing", batchOf(entry("temp-1.eml", mailWithPath("")))},
        {"twice",
         batchOf(entry("temp-1.eml", mailWithPath("Forward-Path: <bob@zintar.example>\r\n"
                                                  "Forward-Path: <ann@zintar.example>\r\n")))},
        {"without brackets",
         batchOf(entry("temp-1.eml", mailWithPath("Forward-Path: bob@zintar.example\r\n")))},
        {"not an address", batchOf(entry("temp-1.eml", mailWithPath("Forward-Path: <bob>\r\n")))},
        {"empty item",
         batchOf(entry("temp-1.eml", mailWithPath("Forward-Path: <bob@zintar.example>,,"
                                                  "<ann@zintar.example>\r\n")))},
        {"line of 999 characters", batchOf(entry("temp-1.eml", mailWithPath(lineOf(999, ""))))},
        {"a good mail beside a bad one",
         batchOf(entry("temp-1.eml", good) +
                 entry("temp0.eml", mailWithPath("Forward-Path: \r\n")))},
        {"14 bytes, no batch", batchOf("")},
    };
    ASSERT_EQ(batchOf("").size(), 14u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawClient client = connect();
        client.send(logon());
        client.readUntil("\r\n\r\n");
        EXPECT_EQ(upload(client, c.batch), "NAK batch refused\r\n\r\n");
        EXPECT_FALSE(service_->receivedBatches().back().accepted);
        EXPECT_TRUE(service_->deliveries().empty());
        EXPECT_TRUE(service_->account("bob").queued.empty());
        // Nothing of it counts as received.
        client.send(logon());
        EXPECT_EQ(client.readUntil("\r\n\r\n"), chk(0, 0, 0, 0));
    }
    // The longest line that may stand, and a list that ends in a comma, are read.
    RawClient client = connect();
    client.send(logon());
    client.readUntil("\r\n\r\n");
    EXPECT_EQ(upload(client, batchOf(entry("temp-1.eml", mailWithPath(lineOf(998, ","))))),
              "ACK\r\n\r\n");
    EXPECT_EQ(service_->account("bob").queued.size(), 1u);
    EXPECT_EQ(service_->account("ann").queued.size(), 1u);
}

// A batch left over from a failed compression is appended to by the next session, poll
// block and all: two poll blocks are a batch the client may send.
TEST_F(MailServicePeer, AcceptsTheSecondPollBlockOfAnAppendedBatch) {
    auto poll = [](const std::string& server) {
        std::string text = "poll " + server +
                           " protocol IMAP port 993 username \"ann\" password \"pw\" to "
                           "ann@zintar.example ssl\n";
        return "ann@zintar.example " + std::to_string(text.size()) + " fetch 0 0 10\n" + text;
    };
    std::string mail = mailWithPath("Forward-Path: <bob@zintar.example>\r\n");
    RawClient client = connect();
    client.send(logon());
    client.readUntil("\r\n\r\n");
    EXPECT_EQ(upload(client, batchOf(entry("temp-1.eml", mail) + poll("imap.one.example") +
                                     entry("temp-1.eml", mail) + poll("imap.two.example"))),
              "ACK\r\n\r\n");
    const auto batch = service_->receivedBatches().back().decoded.batch;
    ASSERT_TRUE(batch.poll);
    ASSERT_EQ(batch.laterPolls.size(), 1u);
    EXPECT_EQ(batch.laterPolls[0].requests.at(0).server, "imap.two.example");
    EXPECT_EQ(service_->account("bob").queued.size(), 2u);
}

TEST_F(MailServicePeer, RefusesOffsetsThatAreNoByteCount) {
    service_->queueMail("ann", mailFile("ann@zintar.example", "one", 500));
    for (const char* line :
         {"xget -5\r\n", "xget +5\r\n", "xget 5x\r\n", "xack -5\r\n", "xack \r\n"}) {
        SCOPED_TRACE(line);
        RawClient client = connect();
        client.send(logon());
        client.readUntil("\r\n\r\n");
        client.send(line);
        EXPECT_EQ(client.readToEnd(), "ERR malformed command\r\n\r\n");
    }
    EXPECT_EQ(service_->account("ann").batchSent, 0u);
}

// A client that trickles a byte now and then is closed when a command line or an upload
// takes longer than its time allows, however often bytes move.
TEST_F(MailServicePeer, ClosesAConnectionThatTricklesItsCommandOrUpload) {
    startWith({}, [](MailServiceConfig& c) {
        c.lineTimeout = std::chrono::milliseconds(300);
        c.minTransferRate = 1e9;  // the size adds nothing here
    });
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"a command line that never ends", logon() + "xget 1"},
        {"an upload that stops",
         logon() + "xsend client.x.bz2 100000 0\r\n" + std::string(10, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawClient client = connect();
        client.send(c.bytes);
        client.readUntil("\r\n\r\n");       // the log-on reply
        EXPECT_EQ(client.readToEnd(), "");  // returns when the service has closed
        waitClosed();
    }
}

// The log-on's download checkpoint claims only what the client's host acknowledged: bytes
// written into the server's socket but never received are not counted as held.
TEST_F(MailServicePeer, CheckpointCountsOnlyAcknowledgedBytes) {
    std::mt19937 rng(5);
    std::string noise;
    while (noise.size() < 3000000) noise.push_back(static_cast<char>(rng()));
    service_->queueMail("ann", mailFile("ann@zintar.example", "large") + noise);

    std::size_t held = 0;
    {
        RawClient client(service_->port(), 4096);
        client.send(logon());
        ASSERT_EQ(client.readUntil("\r\n\r\n"), chk(0, 0, 1, 0));
        client.send("xget 0\r\n");
        const std::string header = client.readUntil("\r\n\r\n");
        ASSERT_EQ(header.rfind("inbound.bz2 ", 0), 0u) << header;
        const std::size_t read = client.readExactly(1000).size();
        ASSERT_EQ(read, 1000u);
        // The client reads no more: its window closes while the server has written more
        // than it received into its own socket.
        auto written = [&] {
            auto t = service_->transcripts();
            return t.back().sent.size() - chk(0, 0, 1, 0).size() - header.size();
        };
        ASSERT_TRUE(service_->waitUntil([&] { return written() > read + client.held() + 65536; }));
        held = read + client.held();
        client.reset();
    }
    waitClosed();
    RawClient client = connect();
    client.send(logon());
    std::string reply = client.readUntil("\r\n\r\n");
    std::size_t checkpoint = std::stoul(reply.substr(4));
    EXPECT_GE(checkpoint, 1000u) << reply;
    EXPECT_LE(checkpoint, held) << reply;
}

// --- The mail robot and held mail --------------------------------------------------------

// A request to the robot as the client writes it.
std::string robotMail(const std::string& subject, const std::string& text) {
    return "From: Ann <ann@zintar.example>\r\nTo: mailbot <mailbot@zintar.example>\r\n"
           "Forward-Path: <mailbot@zintar.example>,\r\nSubject: " +
           subject + "\r\nDate: Tue, 05 Mar 2024 10:20:30 +0000\r\n\r\n" + text + "\r\n";
}

// The mail files of a download, by id.
std::map<std::string, std::string> mailsOf(const std::string& compressed) {
    std::string plain = bz2Decompress(compressed, 64 << 20).value_or("");
    std::map<std::string, std::string> out;
    std::size_t end = plain.find("\r\n\r\n");
    std::size_t offset = end + 4;
    std::string list = plain.substr(0, end) + "\r\n";
    for (std::size_t pos = 0; pos < list.size();) {
        std::size_t nl = list.find("\r\n", pos);
        std::string line = list.substr(pos, nl - pos);
        std::size_t sp = line.find(' ');
        std::size_t length = std::stoul(line.substr(sp + 1));
        out[line.substr(0, sp)] = plain.substr(offset, length);
        offset += length;
        pos = nl + 2;
    }
    return out;
}

TEST_F(MailServicePeer, HoldsMailAboveTheLimitAndTheRobotCarriesOutRequests) {
    startWith({}, [](MailServiceConfig& c) { c.inboundLimitKB = 2; });
    const std::string small = mailFile("ann@zintar.example", "small", 500);
    const std::string survey =
        "From: Olga Petrova <olga@example.org>\r\nTo: ann@zintar.example\r\nSubject: Survey; "
        "photos\r\nDate: Tue, 5 Mar 2024 10:20:30 +0100\r\n\r\n" +
        std::string(3000, 's') + "\r\n";
    const std::string charts = mailFile("ann@zintar.example", "Charts", 5000);
    service_->queueMail("ann", small);
    const std::string surveyId = service_->queueMail("ann", survey);
    const std::string chartsId = service_->queueMail("ann", charts);
    EXPECT_EQ(service_->account("ann").held.size(), 2u);

    // One notice carrier and the small mail; the carrier names itself in its first notice.
    RawClient client = connect();
    client.send(logon());
    EXPECT_EQ(client.readUntil("\r\n\r\n"), chk(0, 0, 2, 0));
    auto mails = mailsOf(xget(client, 0).body);
    ASSERT_EQ(mails.size(), 2u);
    ASSERT_TRUE(mails.count(surveyId));
    const std::string& carrier = mails.at(surveyId);
    EXPECT_EQ(carrier.rfind("X-QZM-ID: " + surveyId + "\r\n", 0), 0u) << carrier;
    const std::string surveyFile = "X-QZM-ID: " + surveyId + "\r\n" + survey;
    const std::string chartsFile = "X-QZM-ID: " + chartsId + "\r\n" + charts;
    EXPECT_NE(carrier.find("\r\nX-BigMail: " + surveyId +
                           ";ann@zintar.example;Olga Petrova <olga@example.org>;" +
                           std::to_string(surveyFile.size()) +
                           ";05 Mar 2024 10:20:30 +0100;Survey; photos\r\n"),
              std::string::npos)
        << carrier;
    EXPECT_NE(carrier.find("\r\nX-BigMail: " + chartsId +
                           ";ann@zintar.example;Ann "
                           "<ann@zintar.example>;" +
                           std::to_string(chartsFile.size()) + ";"),
              std::string::npos)
        << carrier;
    client.send("ACK\r\n");

    // Retrieve one, delete the other: the retrieved mail comes whole with the same session.
    EXPECT_EQ(upload(client, batchOf(entry(surveyId + ".eml", robotMail(surveyId, "retrieve")) +
                                     entry(chartsId + ".eml", robotMail(chartsId, "delete")))),
              "ACK\r\n\r\n");
    client.send(logon());
    EXPECT_EQ(client.readUntil("\r\n\r\n").substr(0, 10), "chk 0 0 1 ");
    mails = mailsOf(xget(client, 0).body);
    EXPECT_EQ(mails, (std::map<std::string, std::string>{{surveyId, surveyFile}}));
    client.send("ACK\r\n");
    EXPECT_TRUE(service_->account("ann").held.empty());

    // A larger limit lets big mail through; "move" holds back what waits above its size,
    // "sync" sends the notices again and "purge" drops all held mail.
    const std::string steps[][2] = {
        {"size 8", "size 8"}, {"x", "move 1"}, {"sync", "sync"}, {"purge", "purge"}};
    const std::string later = mailFile("ann@zintar.example", "later", 4000);
    service_->queueMail("ann", later);
    EXPECT_EQ(service_->account("ann").held.size(), 1u);
    EXPECT_EQ(upload(client, batchOf(entry("inboundControlMessage.eml",
                                           robotMail(steps[0][0], steps[0][1])))),
              "ACK\r\n\r\n");
    const std::string next = mailFile("ann@zintar.example", "next", 4000);
    const std::string nextId = service_->queueMail("ann", next);
    EXPECT_EQ(service_->account("ann").queued.size(), 1u);
    EXPECT_EQ(service_->account("ann").pendingNotices.size(), 1u);  // of "later"
    EXPECT_EQ(upload(client, batchOf(entry("purgeInboxControlMessage.eml",
                                           robotMail(steps[1][0], steps[1][1])))),
              "ACK\r\n\r\n");
    auto ann = service_->account("ann");
    EXPECT_TRUE(ann.queued.empty());
    ASSERT_EQ(ann.held.size(), 2u);
    EXPECT_EQ(ann.held[1].id, nextId);
    EXPECT_EQ(ann.pendingNotices.size(), 2u);
    client.send(logon());
    EXPECT_EQ(client.readUntil("\r\n\r\n").substr(0, 10), "chk 0 0 1 ");
    EXPECT_EQ(mailsOf(xget(client, 0).body).size(), 1u);
    client.send("ACK\r\n");
    EXPECT_EQ(upload(client, batchOf(entry("sync.eml", robotMail(steps[2][0], steps[2][1])))),
              "ACK\r\n\r\n");
    EXPECT_EQ(service_->account("ann").pendingNotices.size(), 2u);
    EXPECT_EQ(upload(client, batchOf(entry("purge.eml", robotMail(steps[3][0], steps[3][1])))),
              "ACK\r\n\r\n");
    ann = service_->account("ann");
    EXPECT_TRUE(ann.held.empty());
    EXPECT_TRUE(ann.pendingNotices.empty());
    client.send(logon());
    EXPECT_EQ(client.readUntil("\r\n\r\n"),
              chk(0, 0, 0, csum(service_->receivedBatches().back().raw)));
    EXPECT_EQ(service_->counters().robotRequests, 6);
}

}  // namespace
}  // namespace zintar::peers
