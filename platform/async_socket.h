#pragma once
// Asynchronous TCP socket with tagged reads and writes.
//
// - Reads: up to and including a delimiter (the bytes after it stay for the
//   next read); an exact length into a caller's buffer at an offset; or
//   whatever bytes arrive. Reads and writes are queued and run in order.
// - Every operation has a time-out in seconds (<= 0: none). When it runs out
//   the owner's shouldTimeout callback may grant more seconds (given the bytes
//   done so far); granting 0 closes the connection with a time-out error.
// - Callbacks run on the owner's serial queue, the owner is held weakly and
//   locked for each callback. After detach() (or once the owner is gone) no
//   callback arrives.
// - The peer closing the connection is an error close ("Socket closed by remote peer").
//   disconnect() by the owner is a close without error.
// - All time-outs are multiplied by the test time scale (dispatch.h).
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch.h"

namespace zintar {

using Bytes = std::vector<std::uint8_t>;

struct SocketError {
    enum class Kind { Refused, ConnectTimeout, ReadTimeout, WriteTimeout, ClosedByPeer, Other };
    Kind kind = Kind::Other;
    std::string description;  // human-readable, e.g. "Connection refused"
};

class AsyncSocket;

class AsyncSocketOwner {
public:
    virtual ~AsyncSocketOwner() = default;
    virtual void socketDidConnect(AsyncSocket& s, const std::string& host, std::uint16_t port) {}
    virtual void socketDidWrite(AsyncSocket& s, long tag) {}
    // For delimiter reads and "whatever arrives" reads: the bytes read. For
    // exact-length reads: the bytes read too (a copy of what was placed in the buffer).
    virtual void socketDidRead(AsyncSocket& s, const Bytes& data, long tag) {}
    // Progress of an operation that is not complete yet: the bytes that moved
    // since the last report (a delimiter read counts the bytes waiting for it).
    virtual void socketDidReadPartial(AsyncSocket& s, std::size_t partialLength, long tag) {}
    virtual void socketDidWritePartial(AsyncSocket& s, std::size_t partialLength, long tag) {}
    // Return more seconds to extend, or <= 0 to let the operation time out.
    // elapsed: the seconds the operation has been allowed so far (its time-out
    // plus the extensions granted), unscaled.
    virtual double socketShouldTimeoutRead(AsyncSocket& s, long tag, double elapsed,
                                           std::size_t bytesDone) {
        return 0;
    }
    virtual double socketShouldTimeoutWrite(AsyncSocket& s, long tag, double elapsed,
                                            std::size_t bytesDone) {
        return 0;
    }
    // error is empty for a close the owner asked for.
    virtual void socketDidDisconnect(AsyncSocket& s, const std::optional<SocketError>& error) {}
};

class AsyncSocket : public std::enable_shared_from_this<AsyncSocket> {
public:
    static std::shared_ptr<AsyncSocket> create(std::weak_ptr<AsyncSocketOwner> owner,
                                               std::shared_ptr<Queue> callbackQueue);
    virtual ~AsyncSocket() = default;

    // Starts connecting; false (with error) only when the attempt cannot start
    // (already connected, bad host). Result: socketDidConnect or socketDidDisconnect
    // (a name that does not resolve ends there too, as Kind::Other).
    virtual bool connect(const std::string& host, std::uint16_t port, double timeoutSeconds,
                         std::string* error = nullptr) = 0;
    virtual bool isConnected() const = 0;

    virtual void write(Bytes data, double timeoutSeconds, long tag) = 0;
    void write(const std::string& text, double timeoutSeconds, long tag) {
        write(Bytes(text.begin(), text.end()), timeoutSeconds, tag);
    }
    // Writes the parts back to back and hands them to the system together, so
    // that bytes which may go at once share a segment instead of each taking
    // one of its own. Each part completes (and reports progress) under its own
    // tag, in order, with the time-out counted from when its turn comes.
    struct WritePart {
        Bytes data;
        long tag = 0;
    };
    virtual void writeTogether(std::vector<WritePart> parts, double timeoutSeconds) = 0;
    // maxLength > 0: reading more than that many bytes without the delimiter is an error close.
    virtual void readToDelimiter(Bytes delimiter, double timeoutSeconds, long tag,
                                 std::size_t maxLength = 0) = 0;
    // Places exactly `length` bytes into (*buffer)[offset...]. The buffer grows as the bytes
    // arrive (never ahead of them: a length announced by the peer costs no memory until it
    // is sent), under `growing` when one is given, so that the owner may read the bytes
    // already placed while the read runs.
    virtual void readLength(std::size_t length, std::shared_ptr<Bytes> buffer, std::size_t offset,
                            double timeoutSeconds, long tag,
                            std::shared_ptr<std::mutex> growing = nullptr) = 0;
    virtual void readAvailable(double timeoutSeconds, long tag) = 0;

    virtual void setNoDelay(bool on) = 0;
    virtual void setBufferSize(int bytes) = 0;  // send and receive buffer
    // The largest segment to send, and, announced in the connection request, the
    // largest the peer may send: set it before connect(). 0 leaves the system's.
    virtual void setMaxSegmentSize(int bytes) = 0;

    // Closes now; pending operations are dropped. Reported as a close without error.
    virtual void disconnect() = 0;
    // Closes after the queued writes have gone out.
    virtual void disconnectAfterWriting() = 0;
    // No further callbacks to the owner; closes the connection.
    virtual void detach() = 0;

    // For tests.
    virtual int nativeHandle() const = 0;
};

}  // namespace zintar
