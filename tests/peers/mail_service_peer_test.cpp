// The mail service peer driven by a scripted raw-TCP client: log-on, upload
// with resume, download with resume, the acknowledgements, goodbye, and the
// faults that the client's tests order.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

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
    explicit RawClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{15, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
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
                   std::chrono::milliseconds idle = MailServiceConfig().idleTimeout) {
        service_.reset();
        MailServiceConfig config;
        config.idleTimeout = idle;
        config.domain = "zintar.example";
        config.accounts = {{"ann", "secret"}, {"bob", "hunter22"}};
        config.netIni = kNetIni;
        config.idPrefix = "t1";
        config.mailDir = mailDir;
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
    startWith({}, std::chrono::milliseconds(300));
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

}  // namespace
}  // namespace zintar::peers
