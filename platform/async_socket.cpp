/*
 * Implements a TCP socket with queued reads and writes, time-outs and owner callbacks on top of
 * Asio. The handle the owner holds only posts work to a shared core, whose strand runs it one
 * piece at a time without a lock. Operations wait in two queues of which only the front entry is
 * worked on; received bytes collect in a buffer from which reads are served. Results travel back
 * through the owner's callback queue. Every close raises a generation number, by which handlers
 * still under way recognise that their connection is gone.
 */
#include "platform/async_socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <thread>

namespace zintar {

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;

// Socket I/O runs on its own small io_context, apart from the queue pool, so a
// busy pool never delays a read. Never destroyed: sockets may outlive statics.
class SocketIo {
  public:
    // The local static is created once even when several threads arrive together, and it is
    // deliberately never deleted.
    static asio::io_context& context() {
        static SocketIo* io = new SocketIo;
        return io->io_;
    }

  private:
    // The guard keeps run() from returning while no socket has work. The threads start in the
    // constructor's body, when both members exist. As two of them serve one context, a socket's
    // handlers need its strand to stay in order.
    SocketIo() : guard_(asio::make_work_guard(io_)) {
        for (int i = 0; i < 2; ++i) std::thread([this] { io_.run(); }).detach();
    }
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
};

// Bytes received but not yet handed to a read.
constexpr std::size_t kReadChunk = 64 * 1024;
// Without a pending read we keep reading (to notice the peer closing) only up to this much.
constexpr std::size_t kMaxIdleBuffer = 256 * 1024;
// Longest single wait we arm; a larger time-out is as good as none.
constexpr double kMaxTimerSeconds = 1e7;

const char* kClosedByPeerText = "Socket closed by remote peer";

std::chrono::nanoseconds scaledDuration(double seconds) {
    // The cap keeps the nanosecond count within 64 bits: 1e7 seconds are 1e16 ns.
    double s = std::min(seconds * timeScale(), kMaxTimerSeconds);
    // Written as a negation so that NaN becomes 0 as well as negative values.
    if (!(s > 0)) s = 0;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

// The test time scale shortens connect time-outs no further than this: a
// connection on loopback always completes, but a loaded machine can take a
// moment to run its callback, and a test that waits for replies must not fail
// on the handshake instead.
constexpr double kMinScaledConnectSeconds = 5.0;

std::chrono::nanoseconds scaledConnectDuration(double seconds) {
    auto scaled = scaledDuration(seconds);
    // The floor is never longer than the time-out asked for. With a time scale of 0.01, 30 seconds
    // shrink to 0.3 and are raised to 5, while a time-out of 2 seconds stays at 2.
    auto floor = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(std::min(seconds, kMinScaledConnectSeconds)));
    return std::max(scaled, floor);
}

// Zero, negative, infinite and NaN all mean no time-out. In an owner's answer to a time-out
// question they mean that no more time is granted.
bool hasTimeout(double seconds) {
    return std::isfinite(seconds) && seconds > 0;
}

SocketError makeError(SocketError::Kind kind, std::string text) {
    return SocketError{kind, std::move(text)};
}

// A reset or a broken pipe counts as a close by the peer, just like a regular end of stream, but
// keeps the system's text.
SocketError errorFrom(const std::error_code& ec) {
    if (ec == asio::error::connection_refused)
        return makeError(SocketError::Kind::Refused, "Connection refused");
    if (ec == asio::error::eof)
        return makeError(SocketError::Kind::ClosedByPeer, kClosedByPeerText);
    if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe)
        return makeError(SocketError::Kind::ClosedByPeer, ec.message());
    return makeError(SocketError::Kind::Other, ec.message());
}

enum class State { Idle, Connecting, Connected };

// One queued read. Delimiter and Available reads take their bytes from the inbox when they
// complete, while a Length read moves them into its buffer as they arrive, starting at offset.
struct ReadOp {
    enum class Kind { Delimiter, Length, Available };
    Kind kind = Kind::Available;
    long tag = 0;
    double timeout = 0;
    // Lets a timer or an owner's answer check that the read it was meant for is still the front
    // one.
    std::uint64_t id = 0;
    Bytes delimiter;
    std::size_t maxLength = 0;
    std::size_t length = 0;
    std::shared_ptr<Bytes> buffer;
    // Optional lock of the caller, held while the buffer is resized, as that can move its storage.
    std::shared_ptr<std::mutex> growing;
    std::size_t offset = 0;
    std::size_t done = 0;      // bytes placed (length reads)
    std::size_t searched = 0;  // buffered bytes already searched for the delimiter
    std::size_t reported = 0;  // bytes already announced as partial progress
    bool started = false;
    bool asking = false;
    double allowed = 0;  // seconds granted so far, unscaled
};

// One queued write. It keeps its place in the queue until its last byte has been accepted by the
// system, so an empty queue also means that no send is under way.
struct WriteOp {
    Bytes data;
    long tag = 0;
    double timeout = 0;
    std::uint64_t id = 0;
    std::uint64_t group = 0;  // writes queued together (0: alone) go out in one send
    std::size_t done = 0;
    bool started = false;
    // Set while the owner decides about more time. Unlike a read, the write goes on being sent and
    // may finish before the answer comes.
    bool asking = false;
    double allowed = 0;
};

// The connection itself. All of its state below the mutex lives on the strand;
// the handle (AsyncSocketImpl) only posts work here. Asio handlers hold the
// core alive; callbacks to the owner hold the handle alive.
class SocketCore : public std::enable_shared_from_this<SocketCore> {
  public:
    SocketCore(std::weak_ptr<AsyncSocketOwner> owner, std::shared_ptr<Queue> callbackQueue)
        : owner_(std::move(owner)),
          callbackQueue_(std::move(callbackQueue)),
          strand_(asio::make_strand(SocketIo::context())),
          socket_(SocketIo::context()),
          resolver_(SocketIo::context()),
          connectTimer_(SocketIo::context()),
          readTimer_(SocketIo::context()),
          writeTimer_(SocketIo::context()) {}

    ~SocketCore() {
        std::lock_guard lk(fdMutex_);
        std::error_code ec;
        socket_.close(ec);
        fd_ = -1;
    }

    // Weak, because the handle owns the core: a strong pointer back would keep both alive forever.
    void setHandle(std::weak_ptr<AsyncSocket> handle) { handle_ = std::move(handle); }

    // --- called from any thread ---

    bool beginConnect(const std::string& host, std::uint16_t port, double timeout,
                      std::string* error) {
        if (host.empty() || host.size() > 255 || host.find('\0') != std::string::npos) {
            if (error) *error = "Invalid host name";
            return false;
        }
        State expected = State::Idle;
        // The exchange lets only one of several simultaneous callers through. The state changes
        // here and not on the strand, so a second connect() fails at once, before the first has
        // begun its work.
        if (!state_.compare_exchange_strong(expected, State::Connecting)) {
            if (error) *error = "Socket is already connected";
            return false;
        }
        post([self = shared_from_this(), host, port, timeout] {
            self->startConnect(host, port, timeout);
        });
        return true;
    }

    bool isConnected() const { return state_.load() == State::Connected; }

    void setNoDelay(bool on) {
        // The option is remembered as well as applied: without an open descriptor it takes effect
        // when tryEndpoint() opens the next one.
        std::lock_guard lk(fdMutex_);
        noDelay_ = on;
        applyOptionsLocked();
    }

    void setBufferSize(int bytes) {
        std::lock_guard lk(fdMutex_);
        // Zero or less means no wish of our own, and the system's size is left alone on sockets
        // opened later.
        bufferSize_ = bytes > 0 ? bytes : 0;
        applyOptionsLocked();
    }

    void setMaxSegmentSize(int bytes) {
        std::lock_guard lk(fdMutex_);
        maxSegment_ = bytes > 0 ? bytes : 0;
        applyOptionsLocked();
    }

    int nativeHandle() const {
        std::lock_guard lk(fdMutex_);
        return fd_;
    }

    void markDetached() { detached_.store(true); }

    template <typename F>
    void post(F&& f) {
        asio::post(strand_, std::forward<F>(f));
    }

    // --- on the strand ---

    void queueWrite(WriteOp op) { queueWrites({std::move(op)}); }

    // Queued in one go, so a send finds the whole group waiting.
    void queueWrites(std::vector<WriteOp> ops) {
        // Once a close after writing has been asked for, later writes are dropped without a
        // callback.
        if (closingAfterWrites_) return;
        // A lone write gets group 0, so pumpWrites() never joins it with its neighbours.
        const std::uint64_t group = ops.size() > 1 ? ++nextGroup_ : 0;
        for (auto& op : ops) {
            op.id = ++nextOpId_;
            op.group = group;
            writes_.push_back(std::move(op));
        }
        pumpWrites();
    }

    void queueRead(ReadOp op) {
        if (closingAfterWrites_) return;
        op.id = ++nextOpId_;
        reads_.push_back(std::move(op));
        pumpReads();
    }

    void closeAfterWrites() {
        if (!active_) return;
        closingAfterWrites_ = true;
        // Otherwise the flag alone is enough: pumpWrites() closes when the queue has run empty,
        // also when the connection is still being opened now.
        if (state_.load() == State::Connected && writes_.empty()) close(std::nullopt);
    }

    // Closes the connection; reports it to the owner when one was open or opening.
    void close(std::optional<SocketError> error) {
        // Only the first close of a connection finds it active, so the owner is told once however
        // many paths lead here.
        bool wasActive = active_;
        active_ = false;
        // Cancelling cannot call back a handler that is already waiting to run; the new number
        // makes it return without touching the next connection.
        ++generation_;
        std::error_code ec;
        resolver_.cancel();
        connectTimer_.cancel();
        readTimer_.cancel();
        writeTimer_.cancel();
        {
            std::lock_guard lk(fdMutex_);
            socket_.close(ec);
            fd_ = -1;
        }
        // Pending operations get no callback of their own; the owner learns of their end from
        // socketDidDisconnect. References to queue entries held by a caller dangle from here on.
        reads_.clear();
        writes_.clear();
        inbox_.clear();
        inboxHead_ = 0;
        reading_ = false;
        writing_ = false;
        peerClosed_ = false;
        closingAfterWrites_ = false;
        if (wasActive) {
            // Only the strand leaves Connecting/Connected, so no connect() slips in between.
            state_.store(State::Idle);
            // The state is Idle by now, so the owner may call connect() again from inside this
            // callback.
            deliver(
                [error](AsyncSocketOwner& o, AsyncSocket& s) { o.socketDidDisconnect(s, error); });
        }
    }

  private:
    // --- owner callbacks ---

    // Runs f on the owner's queue with the owner locked, unless the owner or
    // the handle is gone or the socket was detached by then.
    template <typename F>
    void deliver(F f) {
        auto handle = handle_.lock();
        // Asked here and again on the queue, because detach() can be called while the callback is
        // waiting its turn.
        if (!handle || detached_.load()) return;
        // The strong handle keeps the reference passed to the owner valid even if the owner has
        // dropped its own in the meantime.
        callbackQueue_->async([self = shared_from_this(), handle, f = std::move(f)] {
            if (self->detached_.load()) return;
            auto owner = self->owner_.lock();
            if (!owner) return;
            f(*owner, *handle);
        });
    }

    // --- connecting ---

    void startConnect(const std::string& host, std::uint16_t port, double timeout) {
        if (state_.load() != State::Connecting) return;
        active_ = true;
        std::uint64_t gen = ++generation_;
        host_ = host;
        port_ = port;
        // One timer covers the name lookup and the attempts at all addresses together; it is not
        // started anew for each address.
        if (hasTimeout(timeout)) {
            connectTimer_.expires_after(scaledConnectDuration(timeout));
            connectTimer_.async_wait(asio::bind_executor(
                strand_, [self = shared_from_this(), gen](const std::error_code& ec) {
                    if (ec || gen != self->generation_) return;
                    self->close(makeError(SocketError::Kind::ConnectTimeout,
                                          "Attempt to connect to host timed out"));
                }));
        }
        std::error_code ec;
        // A numeric address needs no lookup and goes straight to connecting.
        auto address = asio::ip::make_address(host, ec);
        if (!ec) {
            endpoints_ = {asio::ip::tcp::endpoint(address, port)};
            tryEndpoint(0, gen, {});
            return;
        }
        resolver_.async_resolve(
            host, std::to_string(port), asio::ip::tcp::resolver::numeric_service,
            asio::bind_executor(strand_, [self = shared_from_this(), gen](
                                             const std::error_code& ec,
                                             asio::ip::tcp::resolver::results_type results) {
                if (gen != self->generation_) return;
                if (ec || results.empty()) {
                    self->close(
                        makeError(SocketError::Kind::Other, ec ? ec.message() : "Host not found"));
                    return;
                }
                self->endpoints_.clear();
                for (const auto& entry : results) self->endpoints_.push_back(entry.endpoint());
                self->tryEndpoint(0, gen, {});
            }));
    }

    // Tries the addresses in turn. With two that fail, the owner hears once, with the error of the
    // second; "host not found" is used only when there was no address to try.
    void tryEndpoint(std::size_t index, std::uint64_t gen, std::error_code lastError) {
        if (index >= endpoints_.size()) {
            close(errorFrom(lastError ? lastError : asio::error::host_not_found));
            return;
        }
        const auto endpoint = endpoints_[index];
        std::error_code ec;
        {
            std::lock_guard lk(fdMutex_);
            // Each attempt needs a fresh socket, since the next address may be of the other IP
            // version. The options are applied again because they belong to the descriptor.
            socket_.close(ec);
            socket_.open(endpoint.protocol(), ec);
            fd_ = ec ? -1 : socket_.native_handle();
            // Buffer sizes must be set before connecting to shape the TCP window.
            if (!ec) applyOptionsLocked();
        }
        if (ec) {
            tryEndpoint(index + 1, gen, ec);
            return;
        }
        socket_.async_connect(endpoint,
                              asio::bind_executor(strand_, [self = shared_from_this(), gen,
                                                            index](const std::error_code& ec) {
                                  // The time-out or a disconnect may have closed the connection
                                  // already; going on would revive it with the next address.
                                  if (gen != self->generation_) return;
                                  if (ec) {
                                      self->tryEndpoint(index + 1, gen, ec);
                                      return;
                                  }
                                  self->didConnect();
                              }));
    }

    void didConnect() {
        connectTimer_.cancel();
        state_.store(State::Connected);
        // Handed to the callback queue before the queues are pumped, so it is submitted ahead of
        // the results of reads and writes.
        deliver([host = host_, port = port_](AsyncSocketOwner& o, AsyncSocket& s) {
            o.socketDidConnect(s, host, port);
        });
        // Operations queued before the connection was up start only now, and so do their
        // time-outs.
        pumpReads();
        pumpWrites();
    }

    void applyOptionsLocked() {
        // The caller holds fdMutex_, which keeps the descriptor from being closed and its number
        // reused between this check and the calls below.
        if (fd_ < 0) return;
        if (noDelay_) {
            int flag = *noDelay_ ? 1 : 0;
            ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &flag, sizeof flag);
        }
        if (bufferSize_ > 0) {
            int size = bufferSize_;
            ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
        if (maxSegment_ > 0) {
            int size = maxSegment_;
            ::setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &size, sizeof size);
        }
    }

    // --- reading ---

    std::size_t buffered() const { return inbox_.size() - inboxHead_; }
    const std::uint8_t* bufferedData() const { return inbox_.data() + inboxHead_; }

    void consume(std::size_t n) {
        // Moving the head is cheap, while erasing the front each time would shift the remaining
        // bytes for every small read.
        inboxHead_ += n;
        if (inboxHead_ == inbox_.size()) {
            inbox_.clear();
            inboxHead_ = 0;
        } else if (inboxHead_ > kReadChunk && inboxHead_ * 2 > inbox_.size()) {
            // Space is reclaimed once more than 64 KiB and over half of the buffer are used up.
            // With 200 KiB stored nothing moves at a head of 80 KiB, but at 101 KiB the remaining
            // 99 are shifted down.
            inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(inboxHead_));
            inboxHead_ = 0;
        }
    }

    Bytes take(std::size_t n) {
        // Copied before consume(), which may move or clear the storage behind the pointer. n must
        // not exceed buffered().
        Bytes out(bufferedData(), bufferedData() + n);
        consume(n);
        return out;
    }

    void startReading() {
        // chunk_ is the one landing place for received bytes, so a second read must not start
        // while one is under way.
        if (state_.load() != State::Connected || reading_ || peerClosed_) return;
        // Checked before a read, so the buffer can end up one chunk above the limit. Reading
        // resumes when a read is queued.
        if (reads_.empty() && buffered() >= kMaxIdleBuffer) return;
        reading_ = true;
        socket_.async_read_some(
            asio::buffer(chunk_),
            asio::bind_executor(strand_, [self = shared_from_this(), gen = generation_](
                                             const std::error_code& ec, std::size_t n) {
                if (gen != self->generation_) return;
                self->reading_ = false;
                if (n > 0)
                    self->inbox_.insert(self->inbox_.end(), self->chunk_.begin(),
                                        self->chunk_.begin() + static_cast<std::ptrdiff_t>(n));
                if (ec == asio::error::eof) {
                    // The end of stream does not close at once: bytes already buffered may still
                    // complete reads, which pumpReads() sorts out.
                    self->peerClosed_ = true;
                } else if (ec) {
                    // Any other error closes immediately, and buffered bytes are discarded with
                    // it.
                    self->close(errorFrom(ec));
                    return;
                }
                self->pumpReads();
            }));
    }

    // Completes what the buffered bytes allow, then reads on if needed.
    void pumpReads() {
        if (state_.load() != State::Connected) return;
        while (!reads_.empty()) {
            ReadOp& op = reads_.front();
            // Only the front read has a running timer, so a read's time-out begins when its turn
            // comes and not when it was queued.
            if (!op.started) startReadTimer(op);
            // While the owner is asked about the time-out the read (and the
            // reading) waits for its answer: an owner that gives up, and may
            // already be acting on it, must not then get the read as well.
            if (op.asking) return;
            std::optional<Bytes> result;
            // After false the queue has been cleared and op refers to nothing, so the loop must
            // not look at it again.
            if (!satisfy(op, result)) return;  // closed
            if (!result) break;
            // Copied because pop_front() destroys the operation that op refers to.
            long tag = op.tag;
            reads_.pop_front();
            readTimer_.cancel();
            deliver([data = std::move(*result), tag](AsyncSocketOwner& o, AsyncSocket& s) {
                o.socketDidRead(s, data, tag);
            });
        }
        // With bytes left over and no read waiting the connection stays open: if the peer sends 10
        // bytes and closes, a readLength of 10 queued later still gets them, and only then does
        // the close follow.
        if (peerClosed_ && (!reads_.empty() || buffered() == 0)) {
            // A write already handed to the system completes first (its handler
            // may reach the strand after the end of stream): the owner hears
            // of it before the close, as the peer did.
            if (writing_) return;
            // Nothing more will arrive: an unmet read, or nothing left to read, ends here.
            close(makeError(SocketError::Kind::ClosedByPeer, kClosedByPeerText));
            return;
        }
        startReading();
    }

    // Fills `result` when the read is complete. False when the socket was closed.
    bool satisfy(ReadOp& op, std::optional<Bytes>& result) {
        switch (op.kind) {
            case ReadOp::Kind::Available:
                if (buffered() > 0) result = take(buffered());
                return true;
            case ReadOp::Kind::Length: {
                // Takes no more than the read still lacks: with length 10, 4 bytes done and 20
                // buffered, n is 6 and 14 stay for the next read.
                std::size_t n = std::min(op.length - op.done, buffered());
                // The second condition lets a read of length 0 through, which completes at once
                // with an empty result.
                if (n > 0 || op.done == op.length) {
                    const std::size_t need = op.offset + op.done + n;
                    // Grown only to what has arrived, so a huge announced length costs no memory
                    // until its bytes really come.
                    if (op.buffer->size() < need) {
                        std::unique_lock<std::mutex> lk;
                        if (op.growing) lk = std::unique_lock(*op.growing);
                        try {
                            op.buffer->resize(need);
                        } catch (const std::exception&) {
                            // Unlocked before closing, because close() destroys the operation and
                            // with it possibly the last reference to this mutex.
                            lk = {};
                            close(makeError(SocketError::Kind::Other, "Read length too large"));
                            return false;
                        }
                    }
                    if (n > 0) {
                        std::copy_n(
                            bufferedData(), n,
                            op.buffer->begin() + static_cast<std::ptrdiff_t>(op.offset + op.done));
                        consume(n);
                        op.done += n;
                    }
                }
                if (op.done == op.length) {
                    auto first = op.buffer->begin() + static_cast<std::ptrdiff_t>(op.offset);
                    // The owner receives a copy, and the bytes also remain in the caller's buffer.
                    result = Bytes(first, first + static_cast<std::ptrdiff_t>(op.length));
                } else {
                    reportReadProgress(op, op.done);
                }
                return true;
            }
            case ReadOp::Kind::Delimiter: {
                const std::size_t have = buffered();
                const std::size_t dlen = op.delimiter.size();
                // The delimiter has to end within maxLength bytes, so nothing beyond that is
                // searched.
                std::size_t limit = op.maxLength > 0 ? std::min(have, op.maxLength) : have;
                // Steps back by one byte less than the delimiter, as it may have arrived in two
                // pieces. With a delimiter of 4 bytes and 100 already searched, the search starts
                // at 97. The delimiter is never empty here, since readToDelimiter() turns such a
                // read into an Available one.
                std::size_t from = op.searched >= dlen ? op.searched - (dlen - 1) : 0;
                if (from < limit) {
                    const auto* begin = bufferedData();
                    const auto* hit = std::search(begin + from, begin + limit, op.delimiter.begin(),
                                                  op.delimiter.end());
                    if (hit != begin + limit) {
                        // The result includes the delimiter itself.
                        result = take(static_cast<std::size_t>(hit - begin) + dlen);
                        return true;
                    }
                }
                op.searched = limit;
                // More bytes could not help any more, so waiting would only end in the time-out.
                if (op.maxLength > 0 && have >= op.maxLength) {
                    close(makeError(SocketError::Kind::Other,
                                    "Read maximum length reached without the delimiter"));
                    return false;
                }
                reportReadProgress(op, have);
                return true;
            }
        }
        return true;
    }

    void reportReadProgress(ReadOp& op, std::size_t total) {
        // Totals become steps: 100 bytes and later 250 are announced as 100 and 150. The bytes
        // that complete a read are not announced here, as the read itself reports them.
        if (total <= op.reported) return;
        std::size_t moved = total - op.reported;
        op.reported = total;
        long tag = op.tag;
        deliver([moved, tag](AsyncSocketOwner& o, AsyncSocket& s) {
            o.socketDidReadPartial(s, moved, tag);
        });
    }

    std::size_t bytesDone(const ReadOp& op) const {
        // A Length read has already moved its bytes out of the inbox; for the other kinds the
        // progress is what lies in the inbox.
        return op.kind == ReadOp::Kind::Length ? op.done : buffered();
    }

    void startReadTimer(ReadOp& op) {
        op.started = true;
        if (!hasTimeout(op.timeout)) return;
        op.allowed = op.timeout;
        armReadTimer(op.id, op.timeout);
    }

    void armReadTimer(std::uint64_t id, double seconds) {
        // Setting a new expiry also cancels a wait that is still pending on this timer.
        readTimer_.expires_after(scaledDuration(seconds));
        readTimer_.async_wait(asio::bind_executor(
            strand_, [self = shared_from_this(), gen = generation_, id](const std::error_code& ec) {
                if (ec == asio::error::operation_aborted) return;
                if (gen != self->generation_ || self->reads_.empty()) return;
                ReadOp& op = self->reads_.front();
                // A timer that fired just before its read completed can still arrive here; the id
                // shows that another read is at the front now.
                if (op.id != id || op.asking) return;
                op.asking = true;
                self->askOwner(true, id, op.tag, op.allowed, self->bytesDone(op));
            }));
    }

    // --- writing ---

    void pumpWrites() {
        if (state_.load() != State::Connected || writing_) return;
        // An empty write has nothing to send, so it completes here, in its place in the order.
        while (!writes_.empty() && writes_.front().data.empty()) {
            long tag = writes_.front().tag;
            writes_.pop_front();
            deliver([tag](AsyncSocketOwner& o, AsyncSocket& s) { o.socketDidWrite(s, tag); });
        }
        if (writes_.empty()) {
            // The queue has run dry, which is what closeAfterWrites() was waiting for.
            if (closingAfterWrites_) close(std::nullopt);
            return;
        }
        WriteOp& op = writes_.front();
        if (!op.started) {
            op.started = true;
            if (hasTimeout(op.timeout)) {
                op.allowed = op.timeout;
                armWriteTimer(op.id, op.timeout);
            }
        }
        writing_ = true;
        // Only the front write can be partly sent, so the others of its group are added whole. The
        // buffers point into the queued operations; appending to a deque leaves existing elements
        // where they are, so writes queued during the send do no harm.
        std::vector<asio::const_buffer> parts{
            asio::buffer(op.data.data() + op.done, op.data.size() - op.done)};
        if (op.group != 0) {
            for (auto it = std::next(writes_.begin()); it != writes_.end() && it->group == op.group;
                 ++it)
                parts.push_back(asio::buffer(it->data));
        }
        // May send less than was offered; didWriteSome() books what went out, and pumpWrites()
        // continues with the rest.
        socket_.async_write_some(
            parts, asio::bind_executor(strand_, [self = shared_from_this(), gen = generation_](
                                                    const std::error_code& ec, std::size_t n) {
                if (gen != self->generation_) return;
                self->writing_ = false;
                if (ec) {
                    // After the end of stream a failed write is the same close.
                    self->close(self->peerClosed_
                                    ? makeError(SocketError::Kind::ClosedByPeer, kClosedByPeerText)
                                    : errorFrom(ec));
                    return;
                }
                self->didWriteSome(n);
            }));
    }

    // The sent bytes, shared out over the front write and the rest of its group.
    void didWriteSome(std::size_t n) {
        // For a group of 5 and 10 bytes with 8 sent, the first round completes the first write and
        // leaves 3; the second books them as partial progress of the other write and stops there.
        do {
            WriteOp& op = writes_.front();
            const std::size_t part = std::min(n, op.data.size() - op.done);
            op.done += part;
            n -= part;
            long tag = op.tag;
            if (op.done < op.data.size()) {
                if (part > 0)
                    deliver([part, tag](AsyncSocketOwner& o, AsyncSocket& s) {
                        o.socketDidWritePartial(s, part, tag);
                    });
                break;
            }
            writes_.pop_front();
            writeTimer_.cancel();
            deliver([tag](AsyncSocketOwner& o, AsyncSocket& s) { o.socketDidWrite(s, tag); });
        } while (n > 0 && !writes_.empty());
        // This may close the socket, after which pumpWrites() finds the state Idle and does
        // nothing.
        if (peerClosed_) pumpReads();  // the close that waited for this write
        pumpWrites();
    }

    void armWriteTimer(std::uint64_t id, double seconds) {
        writeTimer_.expires_after(scaledDuration(seconds));
        writeTimer_.async_wait(asio::bind_executor(
            strand_, [self = shared_from_this(), gen = generation_, id](const std::error_code& ec) {
                if (ec == asio::error::operation_aborted) return;
                if (gen != self->generation_ || self->writes_.empty()) return;
                WriteOp& op = self->writes_.front();
                if (op.id != id || op.asking) return;
                op.asking = true;
                self->askOwner(false, id, op.tag, op.allowed, op.done);
            }));
    }

    // --- time-outs ---

    // Asks the owner, on its queue, whether to extend; the answer comes back to
    // the strand. Writes go on meanwhile; a read asked about waits.
    void askOwner(bool isRead, std::uint64_t id, long tag, double elapsed, std::size_t done) {
        auto handle = handle_.lock();
        // Carries the generation and id along, so an answer that comes late cannot affect another
        // operation or connection.
        auto answer = [self = shared_from_this(), gen = generation_, isRead, id](double more) {
            self->post(
                [self, gen, isRead, id, more] { self->timeoutAnswered(gen, isRead, id, more); });
        };
        if (!handle || detached_.load()) {
            // With nobody to ask, zero seconds more are granted, and the connection closes with a
            // time-out.
            answer(0);
            return;
        }
        callbackQueue_->async(
            [self = shared_from_this(), handle, answer, isRead, tag, elapsed, done] {
                // Stays zero when the owner has gone or the socket was detached while the question
                // was waiting.
                double more = 0;
                auto owner = self->owner_.lock();
                if (owner && !self->detached_.load()) {
                    more = isRead ? owner->socketShouldTimeoutRead(*handle, tag, elapsed, done)
                                  : owner->socketShouldTimeoutWrite(*handle, tag, elapsed, done);
                }
                answer(more);
            });
    }

    void timeoutAnswered(std::uint64_t gen, bool isRead, std::uint64_t id, double more) {
        if (gen != generation_) return;
        if (isRead) {
            if (reads_.empty() || reads_.front().id != id) return;
            ReadOp& op = reads_.front();
            op.asking = false;
            // For a read of 30 seconds that is granted 10 more, the timer runs for 10, and the
            // next question reports 40 as elapsed.
            if (hasTimeout(more)) {
                op.allowed += more;
                armReadTimer(id, more);
                pumpReads();  // with what arrived while the owner was asked
            } else {
                close(makeError(SocketError::Kind::ReadTimeout, "Read operation timed out"));
            }
        } else {
            // A write may have finished while the owner was thinking; the answer is then ignored.
            if (writes_.empty() || writes_.front().id != id) return;
            WriteOp& op = writes_.front();
            op.asking = false;
            if (hasTimeout(more)) {
                op.allowed += more;
                armWriteTimer(id, more);
            } else {
                close(makeError(SocketError::Kind::WriteTimeout, "Write operation timed out"));
            }
        }
    }

    // Set once, before the core is shared.
    std::weak_ptr<AsyncSocketOwner> owner_;
    std::shared_ptr<Queue> callbackQueue_;
    std::weak_ptr<AsyncSocket> handle_;

    // Written by connect() (Idle -> Connecting) and otherwise only on the strand.
    std::atomic<State> state_{State::Idle};
    std::atomic<bool> detached_{false};

    // The descriptor and options, shared with the caller's thread for the
    // socket options; the socket is opened and closed only under this mutex.
    mutable std::mutex fdMutex_;
    // -1 while no socket is open.
    int fd_ = -1;
    std::optional<bool> noDelay_;
    int bufferSize_ = 0;
    int maxSegment_ = 0;

    // Strand state.
    Strand strand_;
    asio::ip::tcp::socket socket_;
    asio::ip::tcp::resolver resolver_;
    asio::steady_timer connectTimer_;
    asio::steady_timer readTimer_;
    asio::steady_timer writeTimer_;
    std::vector<asio::ip::tcp::endpoint> endpoints_;
    std::string host_;
    std::uint16_t port_ = 0;
    bool active_ = false;  // a connection is opening or open
    // Read and changed only on the strand.
    std::uint64_t generation_ =
        0;  // bumped by each connect and close; stale handlers see a mismatch
    std::uint64_t nextOpId_ = 0;
    std::uint64_t nextGroup_ = 0;
    std::deque<ReadOp> reads_;
    std::deque<WriteOp> writes_;
    // Received bytes; those before inboxHead_ are used up and await removal.
    Bytes inbox_;
    std::size_t inboxHead_ = 0;
    std::array<std::uint8_t, kReadChunk> chunk_{};
    bool reading_ = false;
    bool writing_ = false;
    bool peerClosed_ = false;
    bool closingAfterWrites_ = false;
};

// What the owner holds. Dropping the last reference closes the connection.
class AsyncSocketImpl final : public AsyncSocket {
  public:
    explicit AsyncSocketImpl(std::shared_ptr<SocketCore> core) : core_(std::move(core)) {}

    ~AsyncSocketImpl() override {
        // Marked first, so this close is not reported to an owner that has let go of the socket.
        core_->markDetached();
        // Captures the core alone: the handle is being destroyed and can no longer be shared.
        core_->post([core = core_] { core->close(std::nullopt); });
    }

    bool connect(const std::string& host, std::uint16_t port, double timeoutSeconds,
                 std::string* error) override {
        return core_->beginConnect(host, port, timeoutSeconds, error);
    }

    bool isConnected() const override { return core_->isConnected(); }

    void write(Bytes data, double timeoutSeconds, long tag) override {
        WriteOp op;
        op.data = std::move(data);
        op.timeout = timeoutSeconds;
        op.tag = tag;
        // Holding the handle until the write is queued means that its destructor cannot post the
        // close ahead of it.
        core_->post([self = shared_from_this(), core = core_, op = std::move(op)]() mutable {
            core->queueWrite(std::move(op));
        });
    }

    void writeTogether(std::vector<WritePart> parts, double timeoutSeconds) override {
        std::vector<WriteOp> ops;
        for (auto& part : parts) {
            WriteOp op;
            op.data = std::move(part.data);
            // Each part gets the full time-out, counted from when it reaches the front of the
            // queue.
            op.timeout = timeoutSeconds;
            op.tag = part.tag;
            ops.push_back(std::move(op));
        }
        core_->post([self = shared_from_this(), core = core_, ops = std::move(ops)]() mutable {
            core->queueWrites(std::move(ops));
        });
    }

    void readToDelimiter(Bytes delimiter, double timeoutSeconds, long tag,
                         std::size_t maxLength) override {
        ReadOp op;
        op.kind = ReadOp::Kind::Delimiter;
        op.delimiter = std::move(delimiter);
        op.maxLength = maxLength;
        op.timeout = timeoutSeconds;
        op.tag = tag;
        if (op.delimiter.empty()) op.kind = ReadOp::Kind::Available;  // any byte ends it
        queueRead(std::move(op));
    }

    void readLength(std::size_t length, std::shared_ptr<Bytes> buffer, std::size_t offset,
                    double timeoutSeconds, long tag, std::shared_ptr<std::mutex> growing) override {
        ReadOp op;
        op.kind = ReadOp::Kind::Length;
        op.length = length;
        // Without a buffer from the caller a private one is used; the result reaches the owner
        // through the callback either way.
        op.buffer = buffer ? std::move(buffer) : std::make_shared<Bytes>();
        op.growing = std::move(growing);
        op.offset = offset;
        op.timeout = timeoutSeconds;
        op.tag = tag;
        queueRead(std::move(op));
    }

    void readAvailable(double timeoutSeconds, long tag) override {
        ReadOp op;
        op.kind = ReadOp::Kind::Available;
        op.timeout = timeoutSeconds;
        op.tag = tag;
        queueRead(std::move(op));
    }

    void setNoDelay(bool on) override { core_->setNoDelay(on); }
    void setBufferSize(int bytes) override { core_->setBufferSize(bytes); }
    void setMaxSegmentSize(int bytes) override { core_->setMaxSegmentSize(bytes); }

    void disconnect() override {
        // A wanted close is reported to the owner too, with no error, whereas detach() ends in
        // silence.
        core_->post([self = shared_from_this(), core = core_] { core->close(std::nullopt); });
    }

    void disconnectAfterWriting() override {
        core_->post([self = shared_from_this(), core = core_] { core->closeAfterWrites(); });
    }

    void detach() override {
        // The flag takes effect at once on the caller's thread, so callbacks still waiting in the
        // queue are dropped before the strand has closed anything. A callback that is already
        // running is not waited for.
        core_->markDetached();
        core_->post([core = core_] { core->close(std::nullopt); });
    }

    int nativeHandle() const override { return core_->nativeHandle(); }

  private:
    void queueRead(ReadOp op) {
        core_->post([self = shared_from_this(), core = core_, op = std::move(op)]() mutable {
            // The buffer grows on the strand as the bytes come (satisfy).
            if (op.kind == ReadOp::Kind::Length && op.offset + op.length < op.offset) {
                core->close(makeError(SocketError::Kind::Other, "Read length too large"));
                return;
            }
            core->queueRead(std::move(op));
        });
    }

    std::shared_ptr<SocketCore> core_;
};

}  // namespace

std::shared_ptr<AsyncSocket> AsyncSocket::create(std::weak_ptr<AsyncSocketOwner> owner,
                                                 std::shared_ptr<Queue> callbackQueue) {
    if (!callbackQueue) {
        // Without a queue of the owner's choosing, callbacks go to the main queue.
        callbackQueue = std::shared_ptr<Queue>(&mainQueue(), [](Queue*) {});
    }
    auto core = std::make_shared<SocketCore>(std::move(owner), std::move(callbackQueue));
    auto handle = std::make_shared<AsyncSocketImpl>(core);
    // Set before the handle is returned, so no work can be posted to the core while this pointer
    // is still empty.
    core->setHandle(handle);
    return handle;
}

}  // namespace zintar
