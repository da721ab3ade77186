// The asynchronous socket against a scripted loopback peer.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <semaphore>
#include <thread>

#include "platform/async_socket.h"
#include "platform/dispatch.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/test_env.h"

namespace zintar {
namespace {

using test::LoopbackPeer;
using test::PeerConnection;
using test::RefusingPort;

// Generous limit for waiting on the socket; reaching it is a failure, not a measurement.
constexpr double kSafetySeconds = 20;
// Time-out for operations that are not about time-outs: never reached.
constexpr double kNoHurry = 600;

// The string_view carries its own length, so zero bytes inside the input are copied too. A plain
// string literal passed here still ends at its first zero byte.
Bytes bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}
// Keeps zero bytes as well, which the OffsetPastTheEnd case needs when it compares a buffer that
// starts with three of them.
std::string text(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

// A one-shot signal between the test, the owner's queue and the peer's thread.
class Signal {
  public:
    // The semaphore counts, so a raise that comes before the wait is not lost, and three raises
    // let three waits through. The scripts rely on this, since either thread may get there first.
    void raise() { sem_.release(); }
    // Returns false after 20 seconds without a raise, so a broken script ends in a failed check
    // and not in a hang.
    bool wait() { return sem_.try_acquire_for(std::chrono::seconds(20)); }

  private:
    std::counting_semaphore<1024> sem_{0};
};

// One callback as the owner received it. Connect leaves all but the type at their defaults, Read
// fills data, the two partial types fill length, and Disconnect fills error, which stays empty for
// a close without error.
struct Event {
    enum class Type { Connect, Read, ReadPartial, Write, WritePartial, Disconnect };
    Type type;
    long tag = 0;
    std::string data;
    std::size_t length = 0;
    std::optional<SocketError> error;
};

Event event(Event::Type type, long tag = 0, std::string data = {}, std::size_t length = 0,
            std::optional<SocketError> error = std::nullopt) {
    return Event{type, tag, std::move(data), length, std::move(error)};
}

// What the owner saw, kept apart from the owner so it outlives it.
class EventLog {
  public:
    // Runs on the callback queue while the test thread may be waiting in waitFor. The event is
    // stored under the lock before the wake-up, so a woken waiter finds it in its count.
    void add(Event e) {
        std::lock_guard lk(m_);
        events_.push_back(std::move(e));
        cv_.notify_all();
    }
    // Returns a copy, so callers can walk through the events without holding the lock while new
    // ones come in.
    std::vector<Event> events() const {
        std::lock_guard lk(m_);
        return events_;
    }
    std::size_t count(Event::Type type) const {
        std::lock_guard lk(m_);
        return std::count_if(events_.begin(), events_.end(),
                             [&](const Event& e) { return e.type == type; });
    }
    // Filters the copy made by events() and keeps the order of arrival. The mutex is not
    // recursive, so this must not be called with m_ held.
    std::vector<Event> of(Event::Type type) const {
        std::vector<Event> out;
        for (auto& e : events())
            if (e.type == type) out.push_back(e);
        return out;
    }
    // Counts from the start of the log, not from the call: n is a total. With one Read already
    // logged, waitFor(Read, 1) returns at once, and waiting for a new one takes n = 2. Returns
    // false when the time runs out.
    bool waitFor(Event::Type type, std::size_t n = 1) {
        std::unique_lock lk(m_);
        return cv_.wait_for(lk, std::chrono::duration<double>(kSafetySeconds), [&] {
            return std::count_if(events_.begin(), events_.end(), [&](const Event& e) {
                       return e.type == type;
                   }) >= static_cast<long>(n);
        });
    }
    // Adds up the lengths over all tags, so the sum means progress of one operation only in tests
    // where a single operation reports partials.
    std::size_t partialTotal(Event::Type type) const {
        std::size_t sum = 0;
        for (auto& e : of(type)) sum += e.length;
        return sum;
    }

  private:
    // Mutable so that the const readers can lock it too.
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<Event> events_;
};

// One call of a time-out callback. Holding bytesDone next to the sum of the reported partials lets
// a test check that the owner had been told of all progress before it was asked.
struct TimeoutQuestion {
    long tag;
    std::size_t bytesDone;
    std::size_t partialTotalSoFar;  // progress the owner had been told of when asked
};

// Turns each notification into a log entry. The time-out questions go into separate vectors
// instead, so they do not disturb tests that count events or look at the last one. The log is
// shared, so a test can drop the owner and still read what it saw.
class RecordingOwner : public AsyncSocketOwner {
  public:
    explicit RecordingOwner(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}

    void socketDidConnect(AsyncSocket&, const std::string&, std::uint16_t) override {
        log_->add(event(Event::Type::Connect));
    }
    void socketDidRead(AsyncSocket&, const Bytes& data, long tag) override {
        log_->add(event(Event::Type::Read, tag, text(data)));
    }
    void socketDidReadPartial(AsyncSocket&, std::size_t n, long tag) override {
        log_->add(event(Event::Type::ReadPartial, tag, {}, n));
    }
    void socketDidWrite(AsyncSocket&, long tag) override {
        log_->add(event(Event::Type::Write, tag));
    }
    void socketDidWritePartial(AsyncSocket&, std::size_t n, long tag) override {
        log_->add(event(Event::Type::WritePartial, tag, {}, n));
    }
    void socketDidDisconnect(AsyncSocket&, const std::optional<SocketError>& error) override {
        log_->add(event(Event::Type::Disconnect, 0, {}, 0, error));
    }
    // The sum of partials is taken before the handler runs, so it shows what had been reported at
    // the moment of the question. A positive answer grants that many more seconds; 0, also the
    // answer when no handler is set, lets the operation time out.
    double socketShouldTimeoutRead(AsyncSocket&, long tag, double, std::size_t done) override {
        readQuestions.push_back({tag, done, log_->partialTotal(Event::Type::ReadPartial)});
        return onReadTimeout ? onReadTimeout(done) : 0;
    }
    // Same scheme as for reads, but summed over WritePartial, so progress in the two directions is
    // not mixed up.
    double socketShouldTimeoutWrite(AsyncSocket&, long tag, double, std::size_t done) override {
        writeQuestions.push_back({tag, done, log_->partialTotal(Event::Type::WritePartial)});
        return onWriteTimeout ? onWriteTimeout(done) : 0;
    }

    // Touched only on the callback queue, read by the test after the socket is closed.
    std::vector<TimeoutQuestion> readQuestions;
    std::vector<TimeoutQuestion> writeQuestions;
    // Set these before the operation that may time out is started, because the callback queue
    // reads them without a lock.
    std::function<double(std::size_t)> onReadTimeout;
    std::function<double(std::size_t)> onWriteTimeout;

  private:
    std::shared_ptr<EventLog> log_;
};

// GoogleTest builds a new fixture for each test and each parameter, so log, owner, queue and
// socket start fresh. The time scale is set outside the fixture and would carry over, which is why
// TearDown puts it back.
class AsyncSocketPeerTest : public ::testing::Test {
  protected:
    void SetUp() override { setTimeScale(0.1); }
    void TearDown() override {
        // The socket can be null here, as after the DropSocket case. Detaching comes before
        // letting go, so that the owner is not called while the fixture is being taken down.
        if (socket) socket->detach();
        socket.reset();
        setTimeScale(1.0);
    }

    void makeSocket() { socket = AsyncSocket::create(owner, queue); }

    // Connects to the peer and waits for the owner to hear of it.
    void connectTo(std::uint16_t port) {
        // Makes a socket only if there is none. A test can therefore call makeSocket first and set
        // options on it, or connect the same socket again after a failure.
        if (!socket) makeSocket();
        std::string error;
        // A true result means only that the attempt has started; its outcome comes later as a
        // Connect or Disconnect event, hence the wait that follows.
        ASSERT_TRUE(socket->connect("127.0.0.1", port, kNoHurry, &error)) << error;
        ASSERT_TRUE(log->waitFor(Event::Type::Connect));
        ASSERT_TRUE(socket->isConnected());
    }

    // Waits until every callback queued so far has run.
    void flushCallbacks() {
        // The queue is serial, so the empty block runs after everything queued before it, and sync
        // returns once it has run. This also makes it sound to read the owner's question vectors
        // from the test thread afterwards.
        queue->sync([] {});
    }

    // Waits for the close and returns the error of the first one. An empty result means a close
    // without error, or no close at all; in the second case the EXPECT has already failed the
    // test.
    std::optional<SocketError> disconnectError() {
        EXPECT_TRUE(log->waitFor(Event::Type::Disconnect));
        auto d = log->of(Event::Type::Disconnect);
        return d.empty() ? std::nullopt : d.front().error;
    }

    std::vector<std::string> readsData() {
        std::vector<std::string> out;
        for (auto& e : log->of(Event::Type::Read)) out.push_back(e.data);
        return out;
    }

    // The order of these members matters: owner is built from log, so log must be declared first.
    // Destruction runs the other way, with the socket going first.
    std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
    std::shared_ptr<RecordingOwner> owner = std::make_shared<RecordingOwner>(log);
    std::shared_ptr<Queue> queue = makeSerialQueue("test.socket.owner");
    std::shared_ptr<AsyncSocket> socket;
};

// --- reading ---

struct DelimiterCase {
    const char* name;
    std::vector<std::string> chunks;  // as the peer sends them
    std::string delimiter;
    // Each line includes its delimiter, as the socket hands it over.
    std::vector<std::string> lines;  // what the delimiter reads return
    std::string rest;                // then read by exact length
};

class DelimiterReadTest : public AsyncSocketPeerTest,
                          public ::testing::WithParamInterface<DelimiterCase> {};

TEST_P(DelimiterReadTest, ReturnsOneLineAndLeavesTheRestForTheNextRead) {
    const auto& c = GetParam();
    LoopbackPeer peer([&](PeerConnection& conn) {
        // The short sleep makes it likely that chunks arrive one by one, but nothing depends on
        // it: the expected reads are the same however the bytes are grouped.
        for (const auto& chunk : c.chunks) {
            conn.send(chunk);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));  // separate arrivals
        }
        conn.waitForClose();
    });
    connectTo(peer.port());
    // All reads are queued up front without waiting for results, so this also checks that queued
    // reads are served in order. The index serves as tag.
    for (std::size_t i = 0; i < c.lines.size(); ++i)
        socket->readToDelimiter(bytes(c.delimiter), kNoHurry, static_cast<long>(i));
    auto buffer = std::make_shared<Bytes>();
    // Bytes that arrived behind the last delimiter must still be there for a read of another kind.
    // Tag 99 keeps it apart from the line indexes: ByteByByte gives "ab\r\n" with tag 0, "\r\n"
    // with tag 1 and "xy" with tag 99.
    socket->readLength(c.rest.size(), buffer, 0, kNoHurry, 99);
    ASSERT_TRUE(log->waitFor(Event::Type::Read, c.lines.size() + 1));

    auto expected = c.lines;
    expected.push_back(c.rest);
    EXPECT_EQ(readsData(), expected);
    auto reads = log->of(Event::Type::Read);
    for (std::size_t i = 0; i < reads.size(); ++i)
        EXPECT_EQ(reads[i].tag, i < c.lines.size() ? static_cast<long>(i) : 99);
    EXPECT_EQ(log->count(Event::Type::Disconnect), 0u);
}

// In the last case the first chunk ends four bytes into the five-byte delimiter, so the match has
// to carry on into the next chunk. Later "\r\n.x" matches three bytes and then fails, and the
// search must go on to find the real delimiter behind it.
INSTANTIATE_TEST_SUITE_P(
    Chunkings, DelimiterReadTest,
    ::testing::Values(
        DelimiterCase{
            "OneSend", {"HELLO\r\nWORLD\r\ntail"}, "\r\n", {"HELLO\r\n", "WORLD\r\n"}, "tail"},
        DelimiterCase{"DelimiterSplitAcrossSends",
                      {"HEL", "LO\r", "\nWORLD\r", "\ntail"},
                      "\r\n",
                      {"HELLO\r\n", "WORLD\r\n"},
                      "tail"},
        DelimiterCase{"ByteByByte",
                      {"a", "b", "\r", "\n", "\r", "\n", "x", "y"},
                      "\r\n",
                      {"ab\r\n", "\r\n"},
                      "xy"},
        DelimiterCase{"LongDelimiterWithPrefixOfItInside",
                      {"body\r\n.\r", "\nmore\r\n.x\r", "\n.\r\nZ"},
                      "\r\n.\r\n",
                      {"body\r\n.\r\n", "more\r\n.x\r\n.\r\n"},
                      "Z"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AsyncSocketPeerTest, DelimiterReadBeyondItsMaximumIsAnErrorClose) {
    LoopbackPeer peer([](PeerConnection& conn) {
        conn.send("1234567\n12345678\n");
        conn.waitForClose();
    });
    connectTo(peer.port());
    socket->readToDelimiter(bytes("\n"), kNoHurry, 1, 8);  // the delimiter ends at byte 8: fits
    socket->readToDelimiter(bytes("\n"), kNoHurry, 2, 8);  // ends at byte 9: too long
    auto error = disconnectError();
    // The first read is still delivered: "1234567\n" is exactly 8 bytes. The second line has 9, so
    // its read ends in the close and leaves no Read event.
    EXPECT_EQ(readsData(), std::vector<std::string>{"1234567\n"});
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind, SocketError::Kind::Other);
}

// The buffer's content before the read, where the payload goes, and the whole buffer afterwards.
struct PlacementCase {
    const char* name;
    std::string initial;
    std::size_t offset;
    std::string payload;
    std::string expectedBuffer;
};

class ExactReadTest : public AsyncSocketPeerTest,
                      public ::testing::WithParamInterface<PlacementCase> {};

TEST_P(ExactReadTest, FillsTheBufferAtTheOffset) {
    const auto& c = GetParam();
    Signal firstHalfSeen;
    LoopbackPeer peer([&](PeerConnection& conn) {
        // For "abcdef" the peer sends "abc", then waits. The payload needs at least two bytes, or
        // the first half would be empty and no partial progress could be reported.
        std::size_t half = c.payload.size() / 2;
        conn.send(c.payload.substr(0, half));
        // Without this pause both halves could arrive at once, the read would complete directly,
        // and the wait for ReadPartial below would fail.
        firstHalfSeen.wait();
        conn.send(c.payload.substr(half));
        conn.waitForClose();
    });
    connectTo(peer.port());
    auto buffer = std::make_shared<Bytes>(bytes(c.initial));
    socket->readLength(c.payload.size(), buffer, c.offset, kNoHurry, 5);
    ASSERT_TRUE(log->waitFor(Event::Type::ReadPartial));
    firstHalfSeen.raise();
    ASSERT_TRUE(log->waitFor(Event::Type::Read));

    auto read = log->of(Event::Type::Read).front();
    EXPECT_EQ(read.tag, 5);
    // The callback gets just the bytes of this read, while the shared buffer also holds what was
    // around them.
    EXPECT_EQ(read.data, c.payload);
    EXPECT_EQ(text(*buffer), c.expectedBuffer);
    // Progress before completion covers the first half only.
    EXPECT_EQ(log->partialTotal(Event::Type::ReadPartial), c.payload.size() / 2);
}

// GrowsShortBuffer keeps two bytes and writes six, so the buffer grows from 4 to 8.
// KeepsBytesAroundIt overwrites positions 1 to 4 and stays 10 long. OffsetPastTheEnd fills the gap
// of three with zeros; its expected string needs the explicit length 5, as the literal starts with
// a zero byte.
INSTANTIATE_TEST_SUITE_P(
    Placements, ExactReadTest,
    ::testing::Values(PlacementCase{"GrowsShortBuffer", "XXXX", 2, "abcdef", "XXabcdef"},
                      PlacementCase{"KeepsBytesAroundIt", "XXXXXXXXXX", 1, "abcd", "XabcdXXXXX"},
                      PlacementCase{"OffsetPastTheEnd", "", 3, "ab", std::string("\0\0\0ab", 5)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AsyncSocketPeerTest, LargeExactReadArrivesWhole) {
    std::string payload(1 << 20, '\0');
    // The second term shifts the pattern by one every 251 bytes, so that it does not simply repeat
    // every 256. Byte 0 is 0 and byte 256 is 1792 + 1, which is 1 modulo 256. A block that is
    // lost, doubled or misplaced therefore shows up.
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(i * 7 + i / 251);
    LoopbackPeer peer([&](PeerConnection& conn) {
        conn.send(payload);
        conn.waitForClose();
    });
    connectTo(peer.port());
    auto buffer = std::make_shared<Bytes>();
    socket->readLength(payload.size(), buffer, 0, kNoHurry, 1);
    ASSERT_TRUE(log->waitFor(Event::Type::Read));
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both megabyte strings on failure.
    EXPECT_TRUE(text(*buffer) == payload);
    // The last piece is announced by the Read event and not as a partial, so the partials stay
    // below the full size.
    EXPECT_LT(log->partialTotal(Event::Type::ReadPartial), payload.size());
}

TEST_F(AsyncSocketPeerTest, ReadAvailableReturnsWhateverArrived) {
    Signal more;
    LoopbackPeer peer([&](PeerConnection& conn) {
        conn.send("xyz");
        // Holds back the "!" until the first three bytes are in, so it cannot end up in the same
        // read.
        more.wait();
        conn.send("!");
        conn.waitForClose();
    });
    connectTo(peer.port());
    std::string got;
    // TCP does not keep the bounds of a send, so "xyz" may come in one to three reads. The loop
    // collects until all three bytes are there.
    while (got.size() < 3) {
        // waitFor counts from the start of the log, so each round asks for one more than the reads
        // seen before it was queued.
        std::size_t before = log->count(Event::Type::Read);
        socket->readAvailable(kNoHurry, 1);
        ASSERT_TRUE(log->waitFor(Event::Type::Read, before + 1));
        auto data = log->of(Event::Type::Read).back().data;
        EXPECT_FALSE(data.empty());
        got += data;
    }
    EXPECT_EQ(got, "xyz");
    // Count before the byte can arrive: it may be read before waitFor starts.
    std::size_t reads = log->count(Event::Type::Read);
    socket->readAvailable(kNoHurry, 2);  // waits for the next byte
    more.raise();
    ASSERT_TRUE(log->waitFor(Event::Type::Read, reads + 1));
    EXPECT_EQ(log->of(Event::Type::Read).back().data, "!");
}

// --- time-outs ---

// The owner grants 3 more seconds while bytes keep arriving, and nothing once they stop.
void grantWhileMoving(RecordingOwner& owner, Signal& asked) {
    // Shared because the handler outlives this call. The signal is captured by reference, so the
    // caller must keep it alive for as long as the owner can be asked.
    auto last = std::make_shared<std::size_t>(0);
    owner.onReadTimeout = [last, &asked](std::size_t done) {
        bool moved = done > *last;
        *last = done;
        // Raised on each question, which lets a peer script send its next byte in answer to it.
        asked.raise();
        return moved ? 3.0 : 0.0;
    };
}

// The read of four bytes starts with "a" already sent. The questions come at 1, 2 and 3 bytes
// done, each time more than before, so each grants 3 seconds and makes the peer send one more
// byte. "d" completes the read, so there is no fourth question.
TEST_F(AsyncSocketPeerTest, TricklingPeerGetsItsTimeoutExtended) {
    Signal sent, asked;
    grantWhileMoving(*owner, asked);
    LoopbackPeer peer([&](PeerConnection& conn) {
        conn.send("a");
        sent.raise();
        // One more byte after each time the owner was asked.
        for (const char* next : {"b", "c", "d"}) {
            asked.wait();
            conn.send(next);
        }
        conn.waitForClose();
    });
    connectTo(peer.port());
    ASSERT_TRUE(sent.wait());
    socket->readLength(4, std::make_shared<Bytes>(), 0, 3.0, 7);
    ASSERT_TRUE(log->waitFor(Event::Type::Read));
    // The questions were recorded on the callback queue; they may be read here only after it has
    // caught up.
    flushCallbacks();

    EXPECT_EQ(readsData(), std::vector<std::string>{"abcd"});
    EXPECT_EQ(log->count(Event::Type::Disconnect), 0u);
    ASSERT_EQ(owner->readQuestions.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(owner->readQuestions[i].tag, 7);
        EXPECT_EQ(owner->readQuestions[i].bytesDone, i + 1);
        // The partial progress must have been reported before the question, so the owner's own
        // count agrees with bytesDone.
        EXPECT_EQ(owner->readQuestions[i].partialTotalSoFar, i + 1);
    }
}

struct StallCase {
    const char* name;
    bool lengthRead;  // else a delimiter read
};

class StalledPeerTest : public AsyncSocketPeerTest,
                        public ::testing::WithParamInterface<StallCase> {};

// Two bytes come and then nothing, with a read that wants ten bytes or a newline. At the first
// question 2 is more than 0, so 3 seconds are granted; at the second it is still 2, the answer is
// 0, and the socket closes with a read time-out.
TEST_P(StalledPeerTest, TimesOutWithTheBytesDoneSoFar) {
    Signal sent, asked;
    grantWhileMoving(*owner, asked);
    LoopbackPeer peer([&](PeerConnection& conn) {
        conn.send("ab");
        sent.raise();
        conn.waitForClose();
    });
    connectTo(peer.port());
    ASSERT_TRUE(sent.wait());
    if (GetParam().lengthRead)
        socket->readLength(10, std::make_shared<Bytes>(), 0, 3.0, 8);
    else
        socket->readToDelimiter(bytes("\n"), 3.0, 8);
    auto error = disconnectError();
    flushCallbacks();

    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind, SocketError::Kind::ReadTimeout);
    EXPECT_EQ(log->count(Event::Type::Read), 0u);
    // Granted once (two bytes had come), refused when nothing more came.
    ASSERT_EQ(owner->readQuestions.size(), 2u);
    for (const auto& q : owner->readQuestions) {
        EXPECT_EQ(q.tag, 8);
        EXPECT_EQ(q.bytesDone, 2u);
        // Holds for the delimiter read too: it reports its progress although it does not know its
        // final length.
        EXPECT_EQ(q.partialTotalSoFar, 2u);
    }
    EXPECT_FALSE(socket->isConnected());
}

INSTANTIATE_TEST_SUITE_P(Reads, StalledPeerTest,
                         ::testing::Values(StallCase{"ExactLength", true},
                                           StallCase{"ToDelimiter", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AsyncSocketPeerTest, AReadTheOwnerGaveUpOnStaysTimedOutWhenItsDataComesLate) {
    // The owner, asked about the time-out, gives up and acts on it (a dialer
    // hangs up); the answer the data is meant for arrives before the answer
    // reaches the socket. The owner's answer stands: no read, a time-out close.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        // Each round has its own log, owner and socket, so events of one round cannot satisfy the
        // waits of the next. Only the queue is shared.
        auto roundLog = std::make_shared<EventLog>();
        auto roundOwner = std::make_shared<RecordingOwner>(roundLog);
        // Points at the connection inside the peer's script. It stays usable because that script
        // sits in waitForClose until the socket has closed.
        std::atomic<PeerConnection*> peerSide{nullptr};
        Signal ready;
        LoopbackPeer peer([&](PeerConnection& conn) {
            peerSide = &conn;
            ready.raise();
            conn.waitForClose();
        });
        auto s = AsyncSocket::create(roundOwner, queue);
        // Runs on the callback queue and holds it up, so the late data reaches the socket while
        // its question is still unanswered.
        roundOwner->onReadTimeout = [&](std::size_t) {
            peerSide.load()->send("late\n");
            // Until the socket has taken the bytes from the system.
            int fd = s->nativeHandle();
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            // FIONREAD gives the number of bytes still unread in the system's receive buffer. The
            // count starts at 1 only to enter the loop; the loop ends at 0, on an ioctl error, or
            // after 20 seconds.
            for (int waiting = 1; waiting > 0 && std::chrono::steady_clock::now() < until;) {
                if (::ioctl(fd, FIONREAD, &waiting) != 0) break;
                std::this_thread::yield();
            }
            return 0.0;
        };
        ASSERT_TRUE(s->connect("127.0.0.1", peer.port(), kNoHurry));
        ASSERT_TRUE(roundLog->waitFor(Event::Type::Connect));
        // The handler uses peerSide, so the read that can time out must not be queued before the
        // peer has set it.
        ASSERT_TRUE(ready.wait());
        s->readToDelimiter(bytes("\n"), 0.5, 3);
        ASSERT_TRUE(roundLog->waitFor(Event::Type::Disconnect));
        // A Read wrongly queued behind the close would be logged by now, so the count of zero
        // below means something.
        flushCallbacks();
        s->detach();

        EXPECT_EQ(roundLog->count(Event::Type::Read), 0u);
        auto closes = roundLog->of(Event::Type::Disconnect);
        ASSERT_TRUE(closes.front().error.has_value());
        EXPECT_EQ(closes.front().error->kind, SocketError::Kind::ReadTimeout);
    }
}

TEST_F(AsyncSocketPeerTest, WriteToPeerThatStopsReadingTimesOut) {
    owner->onWriteTimeout = [](std::size_t) { return 0.0; };
    LoopbackPeer peer(
        [](PeerConnection& conn) { conn.waitForClose(); });  // reads nothing meanwhile
    makeSocket();
    // Set before connecting and kept small, so that the write soon stalls against a peer that does
    // not read.
    socket->setBufferSize(8192);
    connectTo(peer.port());
    // 32 shifted by 20 is 33,554,432 bytes.
    const std::size_t size = 32u << 20;  // far more than both kernels buffer
    socket->write(Bytes(size, 'w'), 3.0, 4);
    auto error = disconnectError();
    flushCallbacks();

    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind, SocketError::Kind::WriteTimeout);
    EXPECT_EQ(log->count(Event::Type::Write), 0u);
    // The handler's first answer is 0, so there is no second question.
    ASSERT_EQ(owner->writeQuestions.size(), 1u);
    const auto& q = owner->writeQuestions.front();
    EXPECT_EQ(q.tag, 4);
    // Part of the data fits into the system's buffers and counts as done, but the whole cannot, so
    // the count lies strictly between 0 and size.
    EXPECT_GT(q.bytesDone, 0u);
    EXPECT_LT(q.bytesDone, size);
    EXPECT_EQ(q.partialTotalSoFar, q.bytesDone);
}

TEST_F(AsyncSocketPeerTest, ConnectTimesOutWhenThePeerNeverAnswers) {
    // A listener that never accepts and whose only queue slot is taken drops
    // further connection attempts, so the handshake never completes.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so bind picks a free one, and getsockname below reads back which. It is
    // in network byte order, hence the ntohs when connecting.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Succeeds although nobody accepts, because the system finishes the handshake by itself. The
    // connection stays open through the test to keep the queue slot taken.
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    makeSocket();
    // Starting the attempt still succeeds; the time-out is reported later through the Disconnect
    // event.
    ASSERT_TRUE(socket->connect("127.0.0.1", ntohs(addr.sin_port), 3.0));
    auto error = disconnectError();
    ::close(filler);
    ::close(listener);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind, SocketError::Kind::ConnectTimeout);
    EXPECT_EQ(log->count(Event::Type::Connect), 0u);
}

// --- closing ---

struct PeerCloseCase {
    const char* name;
    std::string peerSends;  // then the peer closes
    // When false, the read is queued after the peer has sent its data and closed.
    bool readFirst;         // the read is queued before the peer sends
    std::vector<std::string> reads;
};

class PeerCloseTest : public AsyncSocketPeerTest,
                      public ::testing::WithParamInterface<PeerCloseCase> {};

TEST_P(PeerCloseTest, ReachesTheOwnerAsAnError) {
    const auto& c = GetParam();
    Signal go, done;
    LoopbackPeer peer([&](PeerConnection& conn) {
        // Both orders are forced with signals: go holds the peer back until an early read is
        // queued, and done holds a late read back until the peer has closed.
        go.wait();
        conn.send(c.peerSends);
        conn.close();
        done.raise();
    });
    connectTo(peer.port());
    if (c.readFirst) socket->readToDelimiter(bytes("\n"), kNoHurry, 1);
    go.raise();
    ASSERT_TRUE(done.wait());
    if (!c.readFirst) socket->readToDelimiter(bytes("\n"), kNoHurry, 1);
    auto error = disconnectError();
    flushCallbacks();

    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind, SocketError::Kind::ClosedByPeer);
    EXPECT_EQ(error->description, "Socket closed by remote peer");
    // Data before the close is not lost: "bye\n" is returned even if the read is queued after the
    // peer has gone. An unfinished line such as "partial" gives no Read event, just the close.
    EXPECT_EQ(readsData(), c.reads);
    // The close is the last thing the owner hears.
    EXPECT_EQ(log->events().back().type, Event::Type::Disconnect);
    EXPECT_FALSE(socket->isConnected());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PeerCloseTest,
    ::testing::Values(PeerCloseCase{"WhileReading", "", true, {}},
                      PeerCloseCase{"InTheMiddleOfALine", "partial", true, {}},
                      PeerCloseCase{"AfterALineReadLater", "bye\n", false, {"bye\n"}},
                      PeerCloseCase{"AfterALineBeingRead", "bye\n", true, {"bye\n"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AsyncSocketPeerTest, AWriteThePeerAnswersByClosingIsReportedBeforeTheClose) {
    // The peer closes as soon as the request is in (a box that reboots on
    // order). Inside the socket the write's completion and the end of stream
    // race each other; the rounds give that race its chances.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        auto roundLog = std::make_shared<EventLog>();
        auto roundOwner = std::make_shared<RecordingOwner>(roundLog);
        LoopbackPeer peer([](PeerConnection& conn) {
            conn.readUntil("\n");
            conn.close();
        });
        auto s = AsyncSocket::create(roundOwner, queue);
        ASSERT_TRUE(s->connect("127.0.0.1", peer.port(), kNoHurry));
        ASSERT_TRUE(roundLog->waitFor(Event::Type::Connect));
        // No read is queued here, so the socket must notice the end of the stream without one.
        s->write(std::string("reboot\n"), kNoHurry, 7);
        ASSERT_TRUE(roundLog->waitFor(Event::Type::Disconnect));
        flushCallbacks();
        s->detach();

        auto events = roundLog->events();
        // Exactly Connect, Write and Disconnect, in that order. The flush above makes sure that
        // nothing is still on its way.
        ASSERT_EQ(events.size(), 3u);
        EXPECT_EQ(events[1].type, Event::Type::Write);
        EXPECT_EQ(events[1].tag, 7);
        EXPECT_EQ(events[2].type, Event::Type::Disconnect);
        ASSERT_TRUE(events[2].error.has_value());
        EXPECT_EQ(events[2].error->kind, SocketError::Kind::ClosedByPeer);
    }
}

TEST_F(AsyncSocketPeerTest, WritesGoOutInOrderBeforeDisconnectAfterWriting) {
    // Written on the peer's thread; the test may read it only after done has been raised.
    std::string received;
    Signal done;
    LoopbackPeer peer([&](PeerConnection& conn) {
        received = conn.readToEnd();
        done.raise();
    });
    connectTo(peer.port());
    std::string big(1 << 20, 'b');
    socket->write(std::string("first,"), kNoHurry, 1);
    socket->write(big, kNoHurry, 2);
    // An empty write adds nothing to the stream but still completes in its turn, under tag 3. The
    // empty part with tag 6 does the same within the group.
    socket->write(Bytes{}, kNoHurry, 3);
    // Parts written together (a command with the data behind it) keep their
    // place, and each completes under its own tag.
    socket->writeTogether(
        {{bytes(",head,"), 4}, {bytes(big), 5}, {Bytes{}, 6}, {bytes(",tail"), 7}}, kNoHurry);
    socket->write(std::string(",last"), kNoHurry, 8);
    socket->disconnectAfterWriting();
    // Queued after the request to disconnect, so it is dropped: tag 9 is not reported and its text
    // does not reach the peer.
    socket->write(std::string("too late"), kNoHurry, 9);
    auto error = disconnectError();
    flushCallbacks();

    EXPECT_FALSE(error.has_value());
    std::vector<long> tags;
    for (auto& e : log->of(Event::Type::Write)) tags.push_back(e.tag);
    EXPECT_EQ(tags, (std::vector<long>{1, 2, 3, 4, 5, 6, 7, 8}));
    // Only the two megabyte parts are large enough to be reported in pieces; the short ones just
    // complete.
    for (auto& e : log->of(Event::Type::WritePartial)) EXPECT_TRUE(e.tag == 2 || e.tag == 5);
    ASSERT_TRUE(done.wait());
    EXPECT_TRUE(received == "first," + big + ",head," + big + ",tail,last");
}

TEST_F(AsyncSocketPeerTest, DisconnectByTheOwnerIsNotAnError) {
    Signal closed;
    LoopbackPeer peer([&](PeerConnection& conn) {
        if (conn.waitForClose()) closed.raise();
    });
    connectTo(peer.port());
    // Still waiting when the owner disconnects. It is dropped without a Read event, and the close
    // carries no error.
    socket->readToDelimiter(bytes("\n"), kNoHurry, 1);
    socket->disconnect();
    auto error = disconnectError();
    EXPECT_FALSE(error.has_value());
    EXPECT_TRUE(closed.wait());
    flushCallbacks();
    EXPECT_EQ(log->count(Event::Type::Read), 0u);
    EXPECT_EQ(log->count(Event::Type::Disconnect), 1u);
}

// The three ways to end the relation between socket and owner: an explicit detach, the owner
// destroyed first, or the last outside reference to the socket given up.
enum class LetGo { Detach, DropOwner, DropSocket };

class LetGoTest : public AsyncSocketPeerTest, public ::testing::WithParamInterface<LetGo> {};

TEST_P(LetGoTest, NothingIsCalledBackAfterwards) {
    Signal go, done;
    std::atomic<bool> sawClose{false};
    LoopbackPeer peer([&](PeerConnection& conn) {
        go.wait();
        conn.send("line\nmore");  // would complete the read and start another
        // Closed by our side, except when only the owner went away.
        if (GetParam() != LetGo::DropOwner) sawClose = conn.waitForClose();
        conn.close();
        done.raise();
    });
    connectTo(peer.port());
    socket->readToDelimiter(bytes("\n"), kNoHurry, 1);
    socket->readToDelimiter(bytes("\n"), 1.0, 2);  // would time out and ask the owner
    // Lets the callbacks queued so far reach the log before it is counted. The peer sends nothing
    // until go, so whatever is added later was called back after letting go.
    flushCallbacks();
    const std::size_t before = log->events().size();

    // Shows whether the socket has been destroyed without keeping it alive.
    std::weak_ptr<AsyncSocket> weakSocket = socket;
    switch (GetParam()) {
        case LetGo::Detach:
            socket->detach();
            break;
        case LetGo::DropOwner:
            owner.reset();
            break;
        case LetGo::DropSocket:
            socket.reset();
            break;
    }
    go.raise();
    ASSERT_TRUE(done.wait());
    if (GetParam() == LetGo::DropOwner) {
        // The data, the time-out and the peer's close all happen with nobody to tell.
        for (int i = 0; i < 2000 && socket->isConnected(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(socket->isConnected());
    } else {
        EXPECT_TRUE(sawClose.load());
    }
    flushCallbacks();
    // The log belongs to the fixture too, so it can be checked even after the owner is gone.
    EXPECT_EQ(log->events().size(), before);
    if (GetParam() == LetGo::DropSocket) {
        // The socket may be destroyed a little later than the reset, once work still holding a
        // reference has ended, so this polls as well.
        for (int i = 0; i < 2000 && !weakSocket.expired(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(weakSocket.expired());
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, LetGoTest,
                         ::testing::Values(LetGo::Detach, LetGo::DropOwner, LetGo::DropSocket),
                         [](const auto& info) {
                             switch (info.param) {
                                 case LetGo::Detach:
                                     return "Detach";
                                 case LetGo::DropOwner:
                                     return "DropOwner";
                                 default:
                                     return "DropSocket";
                             }
                         });

// --- connecting and options ---

int intOption(int fd, int level, int name) {
    // Returns -1 if the option cannot be read, which none of the expected values match.
    int value = -1;
    socklen_t len = sizeof value;
    if (::getsockopt(fd, level, name, &value, &len) != 0) return -1;
    return value;
}

class OptionsTest : public AsyncSocketPeerTest, public ::testing::WithParamInterface<bool> {};

// The options must act the same whether they are set before there is a descriptor, to be applied
// on connecting, or on a live connection.
TEST_P(OptionsTest, NoDelayAndBufferSizesApply) {
    const bool beforeConnect = GetParam();
    const int size = 24576;
    LoopbackPeer peer([](PeerConnection& conn) { conn.waitForClose(); });
    makeSocket();
    EXPECT_EQ(socket->nativeHandle(), -1);
    if (beforeConnect) {
        socket->setNoDelay(true);
        socket->setBufferSize(size);
    }
    connectTo(peer.port());
    const int fd = socket->nativeHandle();
    ASSERT_GE(fd, 0);
    if (!beforeConnect) {
        // Shows that the option is off by default, so the 1 read below comes from the call.
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 0);
        socket->setNoDelay(true);
        socket->setBufferSize(size);
    }
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    // Linux reports twice the size asked for (its bookkeeping overhead).
    for (int name : {SO_SNDBUF, SO_RCVBUF}) {
        int value = intOption(fd, SOL_SOCKET, name);
        // The range accepts both the plain and the doubled figure: 24576 to 49152.
        EXPECT_GE(value, size);
        EXPECT_LE(value, 2 * size);
    }
    socket->setNoDelay(false);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 0);
}

INSTANTIATE_TEST_SUITE_P(When, OptionsTest, ::testing::Bool(), [](const auto& info) {
    return info.param ? "BeforeConnect" : "AfterConnect";
});

// A segment size set before connecting holds for what we send and, announced
// in the connection request, for what the peer sends; without it the system's
// (far larger on loopback) stands.
class SegmentSizeTest : public AsyncSocketPeerTest, public ::testing::WithParamInterface<int> {};

TEST_P(SegmentSizeTest, SetBeforeConnectHoldsBothWays) {
    const int size = GetParam();
    // Read on the peer's thread, so it is atomic. If the peer could not read the option, it stays
    // at -1 and fails the check for a positive size.
    std::atomic<int> theirs{-1};
    Signal seen;
    LoopbackPeer peer([&](PeerConnection& conn) {
        theirs = intOption(conn.fd(), IPPROTO_TCP, TCP_MAXSEG);
        seen.raise();
        conn.waitForClose();
    });
    makeSocket();
    // The parameter 0 stands for leaving the segment size alone. The option must be set before
    // connecting, since TCP announces the size in the handshake.
    if (size > 0) socket->setMaxSegmentSize(size);
    connectTo(peer.port());
    const int ours = intOption(socket->nativeHandle(), IPPROTO_TCP, TCP_MAXSEG);
    ASSERT_TRUE(seen.wait());
    // With 536 set, both sides must stay at or below it; with nothing set, both must be above 536.
    // The check is not for equality because TCP options such as timestamps can take some room from
    // each segment.
    const int limit = size > 0 ? size : 536;
    for (int segment : {ours, theirs.load()}) {
        EXPECT_GT(segment, 0);
        if (size > 0)
            EXPECT_LE(segment, limit);
        else
            EXPECT_GT(segment, limit);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, SegmentSizeTest, ::testing::Values(0, 536),
                         [](const auto& info) { return "Size" + std::to_string(info.param); });

TEST_F(AsyncSocketPeerTest, RefusedConnectionIsReportedAsRefused) {
    RefusingPort port;
    ASSERT_NE(port.port(), 0);
    makeSocket();
    // The refusal does not show in the return value; it comes through the Disconnect event.
    ASSERT_TRUE(socket->connect("127.0.0.1", port.port(), kNoHurry));
    auto error = disconnectError();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind, SocketError::Kind::Refused);
    EXPECT_EQ(error->description, "Connection refused");
    EXPECT_EQ(log->count(Event::Type::Connect), 0u);
    EXPECT_FALSE(socket->isConnected());

    // The socket can try again after the failure.
    LoopbackPeer peer([](PeerConnection& conn) { conn.waitForClose(); });
    // Uses the same socket, as connectTo makes a new one only if there is none. No Connect has
    // been logged so far, so its wait can be satisfied only by this second attempt.
    connectTo(peer.port());
}

TEST_F(AsyncSocketPeerTest, ConnectRefusesToStartTwiceOrWithoutAHost) {
    LoopbackPeer peer([](PeerConnection& conn) { conn.waitForClose(); });
    makeSocket();
    std::string error;
    // A call that cannot start fails at once with a message, and the socket stays usable: the next
    // connect on it succeeds.
    EXPECT_FALSE(socket->connect("", peer.port(), kNoHurry, &error));
    EXPECT_FALSE(error.empty());
    connectTo(peer.port());
    // Cleared so that the message checked below must come from the second refusal.
    error.clear();
    EXPECT_FALSE(socket->connect("127.0.0.1", peer.port(), kNoHurry, &error));
    EXPECT_FALSE(error.empty());
    // The refused call must leave the existing connection untouched.
    EXPECT_TRUE(socket->isConnected());
}

}  // namespace
}  // namespace zintar
