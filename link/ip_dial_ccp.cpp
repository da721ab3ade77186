/*
 * Drives a Tidehub Wi-Fi box over a socket to dial a satellite phone, hang it up or report its
 * state. The work is a chain of callbacks: sendRequest writes a request, socketDidWrite starts the
 * read, socketDidRead gathers the answer and handleReply picks the next request. After log-on, a
 * usable Status reply continues at the step held in nextSelectorToFire, so that must be set before
 * the reply arrives. inFlight_, isDisconnecting and dialled_ govern how a hang-up cuts into the
 * chain. An attempt ends in a posted notification, a delivered status or a spawned process.
 */
#include "link/ip_dial_ccp.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/bundle.h"
#include "platform/log.h"
#include "platform/user_defaults.h"

namespace zintar {

namespace {

const char* const kControlQueueLabel = "com.brovik.controlQueueCCP";
const char* const kStatusQueueLabel = "com.brovik.statusQueue";

// Values of nextSelectorToFire.
enum NextSelector {
    // Resting value: a Status reply that arrives while this is set has no step waiting for it, and
    // runNextSelector ends the attempt.
    kNone = 0,
    kSendStatus = 1,
    kDialStateA = 2,
    kCheckForReboot = 3,
    kWaitForConnection = 4,
    kWaitForDisconnect = 5,
};

// Default context, backed by the main bundle. The firewall flag lives here and not in the dialer,
// so once one dialer has written the rules, later dialers using the same context skip that step.
// It is atomic because the context is shared and is used after contextMutex() has been released.
class ProcessAppContext : public TidehubAppContext {
  public:
    std::optional<std::string> appName() const override {
        Value name = Bundle::main().infoValue("CFBundleName");
        if (const std::string* s = name.string()) return *s;
        return std::nullopt;
    }
    bool firewallIsSet() const override { return flag_.load(); }
    void setFirewallIsSet(bool on) override { flag_.store(on); }

  private:
    std::atomic<bool> flag_{false};
};

std::mutex& contextMutex() {
    static std::mutex m;
    return m;
}

// Returns a reference to the shared slot itself, so contextMutex() must be held for as long as
// that reference is read or assigned.
std::shared_ptr<TidehubAppContext>& contextSlot() {
    static std::shared_ptr<TidehubAppContext> slot = std::make_shared<ProcessAppContext>();
    return slot;
}

// The service's own edition: no name, or a name containing "ZINTAR" in any case.
bool isZintarEdition(const std::optional<std::string>& name) {
    if (!name) return true;
    // Only ASCII letters are raised before the search: "My Zintar" becomes "MY ZINTAR" and
    // matches, while "Zin-tar" does not.
    std::string upper = *name;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return upper.find("ZINTAR") != std::string::npos;
}

// Raises the first letter after the start or a space and leaves the rest as it is: "connection
// refused" becomes "Connection Refused", and "read-only file" becomes "Read-only File" because a
// hyphen does not start a word.
std::string capitalizeWords(const std::string& text) {
    std::string out = text;
    bool start = true;
    for (char& c : out) {
        if (c == ' ') {
            start = true;
        } else {
            if (start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            start = false;
        }
    }
    return out;
}

bool contains(const Bytes& bytes, std::string_view needle) {
    return std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end()) != bytes.end();
}

// Looks in the "settings" dictionary nested inside "connectionSettings". The caller has to tell a
// null value from a stored number, as setFilters does to apply its default.
Value connectionSetting(const char* key) {
    return UserDefaults::standard().objectForKey("connectionSettings")["settings"][key];
}

// A resource that is not in the bundle and one that cannot be opened both give an empty string, so
// the caller cannot tell them from an empty file. Binary mode keeps the line endings as stored.
std::string readResourceText(const std::string& name, const std::string& type) {
    std::string path = Bundle::main().pathForResource(name, type);
    if (path.empty()) return {};
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

// Hands out a shared pointer made under the lock, so a context that is replaced meanwhile stays
// alive for a caller still using it.
std::shared_ptr<TidehubAppContext> tidehubAppContext() {
    std::lock_guard lk(contextMutex());
    return contextSlot();
}

// Null does not clear the slot but installs a fresh default context. Its firewall flag starts
// false, so the next dial writes the rules again.
void setTidehubAppContext(std::shared_ptr<TidehubAppContext> context) {
    std::lock_guard lk(contextMutex());
    contextSlot() = context ? std::move(context) : std::make_shared<ProcessAppContext>();
}

ipDialCCP::ipDialCCP() {
    connectionState = 0;
    connectionAttempts = 0;
    getConnectionStatus = false;
}

ipDialCCP::~ipDialCCP() {
    log::line("ipDialCPP dealloc");
    buffer.reset();
}

// Locked because processAuthResponse stores the address on the dialer's queue while the caller may
// be on another thread.
std::string ipDialCCP::macAddr() const {
    std::lock_guard lk(macMutex_);
    return macAddr_;
}

// --- Entry points ------------------------------------------------------------

void ipDialCCP::ensureSocket() {
    // Keeps a socket that already exists. A new one is bound to the current queue, so createQueue
    // has to run first, as both entry points do.
    if (!socket()) setSocket(AsyncSocket::create(socketOwner(), queue));
}

// Guards the socket callbacks. Once setSocket has replaced or cleared the socket, a late event
// from the old one fails this test and cannot move the chain of the present use.
bool ipDialCCP::isCurrent(const AsyncSocket& s) const {
    auto current = socket();
    return current && current.get() == &s;
}

// Starts a dial, or a hang-up when shutdownConnection() is set. On success it only begins to
// connect; socketDidConnect carries on from there.
void ipDialCCP::logonOnQueue(const std::string& address, std::uint16_t port) {
    getConnectionStatus = false;
    // These flags survive from an earlier use of the same dialer. Left set, isDisconnecting would
    // make hangUpThePhone return at once and would switch off the cancel checks in socketDidRead.
    isDisconnecting = false;
    nextSelectorToFire = kNone;
    statusReported_ = false;
    createQueue(kControlQueueLabel);
    ensureSocket();
    auto s = socket();
    // A shutdown over a live connection can hang up straight away. Without a connection it has to
    // connect and authorize first; handleReply then calls doChat with mode 2, which hangs up.
    if (s->isConnected() && shutdownConnection()) {
        HangUp();
        return;
    }
    // No request is outstanding on a new connection. A stale value would make a later hang-up wait
    // for an answer that never comes.
    inFlight_ = -1;
    disconnectAfterReply_ = false;
    std::string error;
    if (!s->connect(address, port, logon_timeout, &error)) {
        log::f("can't connect to host {} ({})", address, error);
        statusLine("socket connectToHost failed to connect");
        // Nothing else would end the attempt.
        onHook();
    }
}

// Takes the same path through log-on as a dial. It parts from it at processAuthResponse, which
// does not refuse a box held by another device, and at dial(), which arranges kSendStatus in place
// of the dialling steps.
void ipDialCCP::getStatusOnQueue(const std::string& address, std::uint16_t port) {
    getConnectionStatus = true;
    isDisconnecting = false;
    statusReported_ = false;
    // A box that does not answer this check is reported as not answering, not
    // with what an earlier check found.
    deviceState = 0;
    inFlight_ = -1;
    disconnectAfterReply_ = false;
    createQueue(kStatusQueueLabel);
    if (socket()) {
        log::line("socket exists for status check");
        diagnosticLine("socket for connection status already open");
    } else {
        log::line("created socket for status check");
        diagnosticLine("created socket for connection status check");
        ensureSocket();
    }
    std::string error;
    if (!socket()->connect(address, port, logon_timeout, &error)) {
        log::f("can't connect to host {} ({})", address, error);
        diagnosticLine("status check failed, can't connect to host");
        onHook();
    }
}

void ipDialCCP::disconnectOnQueue() {
    diagnosticLine("disconnecting from Tidehub Wi-Fi");
    inFlight_ = -1;
    disconnectAfterReply_ = false;
    if (auto s = socket()) {
        // Cleared before detach, so that an event raised by the old socket no longer passes
        // isCurrent. The local pointer keeps the socket alive until detach returns.
        setSocket(nullptr);
        s->detach();
    }
}

void ipDialCCP::sendStatusToCommanderOnQueue() {
    // Set before delivery: handleReply and socketDidDisconnect test it so that one check is not
    // reported twice.
    statusReported_ = true;
    deliverStatus(makeStatusDictionary(connectionState, deviceState));
    disconnect();
}

void ipDialCCP::onHook(bool phoneIsDown) {
    postOnTheHook(true, phoneIsDown);
}

// True when idle was really read from the box. connectionState starts at 0 in the constructor, so
// 0 alone may mean that no Status reply ever came; and once the box was told to connect, an
// earlier 0 no longer describes the phone.
bool ipDialCCP::seenIdle() const {
    return stateRead_ && connectionState == 0 && !dialled_;
}

// The end used when a socket event finds the commander gone or cancelled. Unlike the give-up in
// waitForDisconnect, it posts "transferComplete" without the dialer as object.
void ipDialCCP::cancelledBySocketEvent() {
    statusLine("cancelling mail transfer.");
    postNotification(kTransferCompleteNotification, false);
}

// --- Requests and replies ----------------------------------------------------

void ipDialCCP::sendRequest(int state, const std::string& body) {
    auto kind = requestKind(state);
    if (!kind) return;
    log::f("sending request {} ({}) ({} {} {} {} {})", state, stateString(state),
           kind->requestClass, kind->code, 2, 0, body.size());
    Bytes message = frameRequest(*kind, body);
    // Marked now, not when the write happens a second later, so a hang-up that falls into the
    // delay already waits for this answer instead of sending a second request on top.
    inFlight_ = state;
    afterOnQueue(1.0, [this, message = std::move(message), state] {
        // The socket is looked up when the delay is over; if it was dropped in the meantime,
        // nothing is written.
        if (auto s = socket()) s->write(message, connect_timeout, state);
    });
}

void ipDialCCP::sendFixedRequest(int state) {
    if (auto body = fixedRequestBody(state)) sendRequest(state, *body);
}

void ipDialCCP::socketDidConnect(AsyncSocket& s, const std::string& host, std::uint16_t port) {
    if (!isCurrent(s)) return;
    log::f("onSocket:{} didConnectToHost:{} port:{}", static_cast<const void*>(&s), host, port);
    statusLine(fmt::format("connected to {}", host));
    // With the delay in sendRequest this makes about two seconds between the connection and the
    // first authorization bytes.
    afterOnQueue(1.0, [this] { sendFixedRequest(kAuthStart); });
}

void ipDialCCP::socketDidWrite(AsyncSocket& s, long tag) {
    if (!isCurrent(s)) return;
    int state = static_cast<int>(tag);
    log::f("ccp didwrite tag {} ({})", tag, stateString(state));
    // A reboot is complete once it is written: no answer is read, and the attempt ends here.
    // inFlight_ is cleared by hand because socketDidRead will not do it for this request.
    if (state == kDoReboot) {
        inFlight_ = -1;
        if (commanderGoneOrCancelled()) {
            cancelledBySocketEvent();
            return;
        }
        log::line("doing reboot");
        statusLine("Reboot command sent, closing the connection; please try again in a minute");
        onHook();
        return;
    }
    // waitForDisconnect counts its polls in idleCount, which waitForConnection may have left above
    // zero.
    if (state == kStartDisconnecting) idleCount = 0;
    // The answer is read also for a commander that cancelled meanwhile: the read
    // reports the cancel, and the box's answer does not linger in the stream to be
    // taken for the answer to a disconnect request that may follow.
    afterOnQueue(1.0, [this, state] { startRead(state); });
}

// Picks the way to read from the kind of answer the state expects: up to a delimiter, whatever
// arrives until the header's length is met, or collected in buffer until a closing tag. A state of
// kind None starts no read.
void ipDialCCP::startRead(int state) {
    auto s = socket();
    if (!s) return;
    TidehubReplyRead how = replyReadFor(state);
    switch (how.kind) {
        case TidehubReplyRead::Kind::Delimiter:
            s->readToDelimiter(Bytes(how.delimiter.begin(), how.delimiter.end()), connect_timeout,
                               state, kMaxTidehubReply);
            break;
        case TidehubReplyRead::Kind::Available:
            gathered_.clear();
            s->readAvailable(connect_timeout, state);
            break;
        case TidehubReplyRead::Kind::Gathered:
            // An existing buffer is kept, since it may hold the first part of this answer;
            // setFirewallRulesBlocking is what empties it for a new request.
            if (!buffer) {
                buffer = std::make_shared<Bytes>();
                bufferOffset = 0;
            }
            s->readAvailable(connect_timeout, state);
            break;
        case TidehubReplyRead::Kind::None:
            break;
    }
}

// Collects one whole answer, then decides whether the chain goes on, in this order: a waiting
// hang-up, a cancelled commander, a bad header, and only then the step itself. The early returns
// while an answer is incomplete leave inFlight_ set, so a hang-up keeps waiting.
void ipDialCCP::socketDidRead(AsyncSocket& s, const Bytes& data, long tag) {
    if (!isCurrent(s)) return;
    int state = static_cast<int>(tag);
    log::f("ccp didread tag {} ({}) data length {}", tag, stateString(state), data.size());

    Bytes reply;
    TidehubReplyRead how = replyReadFor(state);
    if (how.kind == TidehubReplyRead::Kind::Available) {
        // What arrives may be part of a frame: gather until the header and
        // the body it announces are in.
        gathered_.insert(gathered_.end(), data.begin(), data.end());
        auto h = replyHeader(gathered_);
        // With an announced body of 40 bytes, the header plus 39 bytes reads on and the header
        // plus 40 is complete. A gathered size or announced length above kMaxTidehubReply stops
        // the gathering, and what has arrived is handed on as it stands.
        bool complete = h && gathered_.size() >= kReqRespHeaderLength + h->length();
        if (!complete && gathered_.size() <= kMaxTidehubReply &&
            (!h || h->length() <= kMaxTidehubReply)) {
            s.readAvailable(connect_timeout, tag);
            return;
        }
        reply = std::move(gathered_);
        gathered_.clear();
    } else if (how.kind == TidehubReplyRead::Kind::Gathered) {
        if (!buffer) buffer = std::make_shared<Bytes>();
        buffer->insert(buffer->end(), data.begin(), data.end());
        bufferOffset = buffer->size();
        if (buffer->size() > kMaxTidehubReply) {
            log::f("firewall reply exceeds {} bytes", kMaxTidehubReply);
            buffer.reset();
            bufferOffset = 0;
            statusLine("an error occurred while setting firewall parameters.");
            onHook();
            return;
        }
        // Until a full header is in there is no result code to judge, so the bytes stay in buffer
        // and the read goes on.
        if (buffer->size() < kReqRespHeaderLength) {
            s.readAvailable(connect_timeout, tag);
            return;
        }
        // A copy, not a move: handleReply searches buffer itself for the closing tag and may need
        // more data appended to it.
        reply = *buffer;
    } else {
        reply = data;
    }
    if (disconnectAfterReply_ && how.kind == TidehubReplyRead::Kind::Gathered) {
        // Set aside, the rules' answer is still read to its end first.
        auto h = replyHeader(reply);
        // The tail of the rules' answer would otherwise be read as the answer to the disconnect
        // request that is sent next.
        if (h && h->length() > 0 && !contains(reply, "</Config>")) {
            s.readAvailable(connect_timeout, tag);
            return;
        }
    }
    // Only now is the request answered. From here on hangUpThePhone may send its request directly.
    inFlight_ = -1;
    if (disconnectAfterReply_) {
        // The hang-up waited for this answer; what it says no longer matters.
        disconnectAfterReply_ = false;
        buffer.reset();
        bufferOffset = 0;
        log::f("answer to {} set aside: hanging up", stateString(state));
        // This is the request hangUpThePhone held back when it set disconnectAfterReply_.
        sendFixedRequest(kStartDisconnecting);
        return;
    }
    // A hang-up under way goes on whatever the commander says: stopping it would
    // leave the phone on line.
    if (!isDisconnecting && commanderGoneOrCancelled()) {
        cancelledBySocketEvent();
        return;
    }

    auto header = replyHeader(reply);
    if (!header) {
        log::f("response shorter than its header ({} bytes)", reply.size());
        // During a hang-up a short or failed answer is passed on to handleReply, which tells the
        // user to act. Calling HangUp again would do nothing, since hangUpThePhone returns while
        // isDisconnecting is set.
        if (!isDisconnecting) {
            statusLine("invalid response, closing down the phone");
            HangUp();
            return;
        }
    } else if (header->resultCode() != 0 && !isDisconnecting) {
        log::f("response resultcode is {}", header->resultCode());
        statusLine("invalid response, closing down the phone");
        HangUp();
        return;
    }
    if (!isDisconnecting) {
        if (auto c = commander(); c && c->isCancelled()) {
            HangUp();
            return;
        }
    }
    handleReply(state, reply, header);
}

// Moves the chain one step on according to the request that was answered. socketDidRead lets a
// failed or headerless reply through only while a hang-up is under way, so every branch must cope
// with an empty header; result is -1 in that case.
void ipDialCCP::handleReply(int state, const Bytes& reply,
                            const std::optional<ReqRespHeader>& header) {
    const bool ok = header && header->resultCode() == 0;
    const long result = header ? static_cast<long>(header->resultCode()) : -1;
    switch (state) {
        case kAuthStart:
            if (ok) {
                processAuthResponse(responseData(reply));
            } else {
                log::line("did not get valid authorization response");
                statusLine("failed to authorize with the Tidehub Wi-Fi");
                onHook();
            }
            break;
        case kAuthCredentials:
            if (!ok) {
                log::line("did not get valid credentials response");
                statusLine("failed to authorize with the Tidehub Wi-Fi, invalid credentials?");
                connectionState = -2;
                deviceState = 0;
                sendStatusToCommander();
            } else if (isFirst != 1) {
                log::f("did not authenticate? Result code is {}", result);
                statusLine("We have to take control of the Tidehub Wi-Fi");
                sendFixedRequest(kKillOtherConnections);
            } else {
                log::line("did authenticate");
                statusLine("We have connected to the Tidehub Wi-Fi.");
                // Mode 2 hangs up and mode 1 dials or checks the status, so a shutdown that had to
                // log on first turns off here.
                doChat(shutdownConnection() ? 2 : 1);
            }
            break;
        case kKillOtherConnections:
            if (ok) {
                log::line("did kill other connections");
                statusLine(
                    "We have connected to the Tidehub Wi-Fi, after terminating other "
                    "connections.");
                doChat(shutdownConnection() ? 2 : 1);
            } else {
                log::line("unable to kill other connections");
                statusLine("unable to take control of the Tidehub Wi-Fi");
                onHook();
            }
            break;
        case kGetConnectionState:
            if (ok && header->requestClass() == 2) {
                // On false the parser has already told the user and, in most cases, ended the
                // attempt. What remains is to make sure that a status check delivers its
                // dictionary, unless statusReported_ shows it was sent.
                if (parseConnectionState(responseData(reply))) {
                    runNextSelector();
                } else {
                    log::line("can't get connection status");
                    diagnosticLine("can't get connection state information");
                    if (getConnectionStatus) {
                        if (!statusReported_) sendStatusToCommander();
                    } else {
                        log::line("conn state unknown");
                    }
                }
            } else {
                log::line("did not get valid connection state response");
                statusLine("failed to get the connection state");
                onHook();
            }
            break;
        case kGetDiagnostics:
            if (!ok) break;
            if (parseDiagnostics(responseData(reply))) {
                dialStateB();
            } else {
                log::line("failed to get diagnostics");
                statusLine(
                    "an error occurred when getting diagnostic information; try power cycling "
                    "the phone to get it to response to us again.");
                onHook();
            }
            break;
        case kDoDialScript:
            if (ok) {
                // No branch for a rejected value is needed: parseConfig reports it and ends the
                // attempt itself.
                if (parseConfig(responseData(reply), "value is not ok")) setFilters();
            } else {
                log::line("failed to complete the dial script");
                statusLine("an error occurred when setting the Tidehub Wi-Fi parameters");
                onHook();
            }
            break;
        case kSetFirewallRules: {
            bool searched = false;
            if (header && header->length() >= 1) {
                searched = true;
                // The answer can span several reads. Each pass sees everything collected so far,
                // and as long as the closing tag is missing, buffer is kept and more is asked for.
                if (!contains(*buffer, "</Config>")) {
                    bufferOffset = buffer->size();
                    // socketDidRead cleared this on the way in, but the answer is not finished;
                    // restoring it keeps a hang-up waiting for the rest.
                    inFlight_ = kSetFirewallRules;
                    if (auto s = socket()) s->readAvailable(connect_timeout, kSetFirewallRules);
                    return;
                }
            }
            if (searched) log::line("found terminator in buffer");
            buffer.reset();
            bufferOffset = 0;
            if (ok) {
                log::line("initing firewall");
                statusLine("initializing the firewall");
                sendFixedRequest(kInitFireWall);
            } else {
                log::f("firewall error code {}", result);
                statusLine("an error occurred while setting firewall parameters.");
                onHook();
            }
            break;
        }
        case kInitFireWall:
            if (ok) {
                log::line("firewall running with new settings");
                diagnosticLine("firewall running with new settings");
                tidehubAppContext()->setFirewallIsSet(true);
                // The state is asked again because checkForReboot decides on needsReboot, which
                // each Status reply sets anew.
                nextSelectorToFire = kCheckForReboot;
                sendFixedRequest(kGetConnectionState);
            } else {
                log::f("firewall init error {}", result);
                statusLine("An error occurred while initializing the firewall.");
                onHook();
            }
            break;
        case kConnectToNet:
            if (ok) {
                if (parseConfig(responseData(reply), "value is not ok 2")) {
                    // Both counters start over here, since waitForConnection measures its limits
                    // with them and an earlier use may have left them raised.
                    idleCount = 0;
                    nextSelectorToFire = kWaitForConnection;
                    connectionAttempts = 0;
                    sendFixedRequest(kGetConnectionState);
                    statusLine("Attempting to connect to the network...");
                }
            } else {
                log::f("error during connection: {}", result);
                statusLine("An error occurred while trying to connect to the network");
                onHook();
            }
            break;
        case kStartDisconnecting:
            if (ok) {
                statusLine("Shutting down the satellite phone, stand by...");
                nextSelectorToFire = kWaitForDisconnect;
                // Runs at once on the last known state. That usually leads to a first poll; later
                // Status replies come back to the same step through nextSelectorToFire.
                waitForDisconnect();
            } else {
                log::f("error during disconnecting: {}", result);
                statusLine(
                    "An error occurred while trying to hang up the phone; you should do this "
                    "manually!");
                onHook();
            }
            break;
        default:
            break;
    }
}

// Reads the box's salt, hardware address and control record, and answers with credentials. Each
// path that cannot send them calls onHook, because without a further request no callback would end
// the attempt.
void ipDialCCP::processAuthResponse(const Bytes& body) {
    if (commanderGoneOrCancelled()) {
        log::line("canceling in processAuthResponse");
        onHook();
        return;
    }
    TidehubInfoReply info = readInfoReply(body);
    std::optional<TidehubFirst> first;
    if (info.first) first = parseFirst(*info.first);
    if (!info.salt || !info.hwAddr || !first) {
        const char* what = !info.salt     ? "Salt is nil"
                           : !info.hwAddr ? "HWAddr is nil"
                                          : "First is nil";
        statusLine(fmt::format("failed to get router information, {}", what));
        log::line("Failed to get router info");
        // Nothing would come after this: end the attempt rather than wait.
        onHook();
        return;
    }
    {
        // Only this assignment needs the lock: macAddr() may read from another thread, while the
        // rest of the method works on local copies.
        std::lock_guard lk(macMutex_);
        macAddr_ = *info.hwAddr;
    }
    SecretRead stored = readDevicePassword();
    // Unreadable is not the same as absent. Falling back to the default here would try a wrong
    // password on a box whose owner has set one.
    if (stored.unavailable()) {
        log::line("no device log-on: the device password could not be read");
        statusLine(kDevicePasswordUnreadableLine);
        onHook();
        return;
    }
    std::string password;
    if (stored.found()) {
        password = std::move(stored.value);
    } else {
        // The box's default: the last six characters of its hardware address.
        const std::string& mac = *info.hwAddr;
        // An address of six characters or fewer is taken whole, which also keeps the substr offset
        // from going below zero.
        password = mac.size() > 6 ? mac.substr(mac.size() - 6) : mac;
    }
    isFirst = static_cast<int>(first->first);
    std::int64_t interval = first->a - first->b;
    // Refuses a dial while another device holds control. With a = 5000 and b = 4500 the interval
    // is 500 and the attempt ends; with b = 4000 it is 1000, so log-on goes on and the other
    // connections are ended later. A status check is let through at any interval.
    if (!getConnectionStatus && isFirst == 0 && interval < 900) {
        statusLine("Another device has control of the router");
        log::f("Another device has control of the router, time interval is {}", interval);
        onHook();
        return;
    }
    std::int64_t fillerSetting = kDefaultTidehubFiller;
    Value fillerValue = UserDefaults::standard().objectForKey(kTidehubFillerDefaultsKey);
    if (!fillerValue.isNull()) fillerSetting = fillerValue.toInt();
    // The filler has to fit one byte. A setting of 256 would turn into 0 in the cast below, so
    // values outside 0 to 255 are replaced by the default.
    if (fillerSetting < 0 || fillerSetting > 255) {
        log::f("{} is {}, using {}", kTidehubFillerDefaultsKey, fillerSetting,
               static_cast<int>(kDefaultTidehubFiller));
        fillerSetting = kDefaultTidehubFiller;
    }
    CredentialsProblem problem = CredentialsProblem::None;
    auto credentials =
        credentialsText(*info.salt, password, static_cast<std::uint8_t>(fillerSetting), &problem);
    if (!credentials) {
        if (problem == CredentialsProblem::NotAscii) {
            log::line("credentials hold characters outside ASCII");
            statusLine(
                "The device password can't be used with the Tidehub Wi-Fi: only ASCII characters "
                "are allowed.");
        } else {
            log::line("credentials longer than the 64-byte block");
            statusLine("The device password is too long for the Tidehub Wi-Fi log-on.");
        }
        onHook();
        return;
    }
    sendRequest(kAuthCredentials, authBody(*credentials));
}

// Takes the fields of a Status reply into the dialer. Returns true only if a phone is connected
// and the next step may run; on false the outcome has been reported here already.
bool ipDialCCP::parseConnectionState(const Bytes& body) {
    needsReboot = false;
    // Preset to 8, which dialStateA treats as unknown, so that an unusable reply does not leave an
    // earlier state looking current.
    connectionState = 8;
    TidehubStatusReply st = readStatusReply(body);
    if (!st.rebootNeeded) {
        log::line("Unable to get connection status");
        statusLine("Can't get the connection state");
        if (!getConnectionStatus) {
            log::line("reboot is nil and !getConnectionStatus");
            statusLine("closing connection; please try again");
            onHook();
        } else {
            sendStatusToCommander();
        }
        disconnect();
        return false;
    }
    if (!st.connState) {
        log::line("Unable to validate the connection status");
        diagnosticLine("unable to validate the connection state");
        statusLine("Unable to check the connection state");
        onHook();
        return false;
    }
    needsReboot = static_cast<std::uint8_t>(leadingInt(*st.rebootNeeded)) != 0;
    connectionState = leadingInt(*st.connState);
    // stateRead_ lets seenIdle believe a 0. stateReadSinceConnect_ tells waitForDisconnect that
    // the state was read after the order to connect.
    stateRead_ = true;
    stateReadSinceConnect_ = true;
    // A reply without a device state counts as 0 and so takes the path for no phone connected.
    deviceState = st.devState ? leadingInt(*st.devState) : 0;
    log::f("needsReboot {}, connectionState {}, deviceState {}", needsReboot ? 1 : 0,
           connectionState.load(), deviceState.load());
    diagnosticLine(fmt::format("device state is {}, conn state is {}, reboot state is {}",
                               deviceState.load(), connectionState.load(), needsReboot ? 1 : 0));
    if (deviceState == 0) {
        log::line("no device connected?");
        statusLine("There is no phone connected to the Tidehub Wi-Fi");
        onHook();
        return false;
    }
    return true;
}

// Stores signal only on success. A missing or "invalid" value returns false before the assignment,
// and handleReply then ends the attempt, so dialStateB does not judge an old reading.
bool ipDialCCP::parseDiagnostics(const Bytes& body) {
    TidehubDiagReply d = readDiagReply(body);
    if (!d.ss || !d.cs) {
        diagnosticLine(
            fmt::format("diagnostics can't be retrieved, {}", !d.ss ? "ss is nil" : "cs is nil"));
        return false;
    }
    if (*d.ss == "invalid") {
        diagnosticLine("the signal strength reported by the Tidehub Wi-Fi is invalid");
        return false;
    }
    signal = leadingInt(*d.ss);
    std::string line = fmt::format("signal value is {}, carrier state is {}", signal, *d.cs);
    log::line(line);
    diagnosticLine(line);
    return true;
}

// Accepts the reply when every variable it names says "ok"; a reply that names none passes too.
// The first other value ends the attempt, so the caller must do nothing more on false.
bool ipDialCCP::parseConfig(const Bytes& body, const char* logLine) {
    for (const auto& var : readConfigReply(body)) {
        if (var.value == "ok") continue;
        statusLine(fmt::format("{} is not correct, error is '{}'", var.name, var.value));
        statusLine(
            "closing connection; please try again as something is wrong but I don't know what!");
        log::line(logLine);
        if (dialled_) {
            // The box was told to connect: take the phone down before reporting.
            hangUpThePhone(true);
        } else {
            onHook();
        }
        return false;
    }
    return true;
}

// Builds the rules from the bundled template and sends them; blocking selects between the two
// forms of the document. The port comes from the mail server settings and must lie between 1 and
// 65535.
void ipDialCCP::setFirewallRulesBlocking(bool blocking) {
    if (commanderGoneOrCancelled()) {
        log::line("canceling in setFirewallRules");
        onHook();
        return;
    }
    log::line("setting firewall rules");
    std::string text = readResourceText("firewallDefaultConfig", "txt");
    Value portValue = UserDefaults::standard().objectForKey("serverSettings")["port"];
    std::int64_t port = portValue.toInt();
    if (port <= 0 || port > 65535) {
        // Opening the mail rule for no port would help nobody.
        log::f("no mail server port ({}), firewall rules not written", port);
        statusLine("No mail server port is set; the firewall rules were not changed.");
        // Dialling goes on without new rules: this joins the same path as a firewall that needs no
        // change.
        firewallNotApplicable();
        return;
    }
    std::string doc = firewallRulesDocument(std::move(text), blocking, static_cast<int>(port));
    // Emptied before sending, because the answer is appended to buffer and a leftover closing tag
    // would make it look complete too early.
    buffer.reset();
    bufferOffset = 0;
    sendRequest(kSetFirewallRules, doc);
}

// --- Steps -------------------------------------------------------------------

void ipDialCCP::doChat(int mode) {
    if (mode != 1) {
        diagnosticLine("doing disconnect chat");
        HangUp();
        return;
    }
    if (commanderGoneOrCancelled()) {
        log::line("canceling in doChat");
        onHook();
        return;
    }
    diagnosticLine("doing dial chat");
    log::line("doing chat");
    dial();
}

void ipDialCCP::dial() {
    // Both uses send the same Status request; only the step arranged for its reply differs.
    nextSelectorToFire = getConnectionStatus ? kSendStatus : kDialStateA;
    sendFixedRequest(kGetConnectionState);
}

// Called for each usable Status reply. The selector is not cleared here, so the two waiting steps
// stay in place from poll to poll until they change it or stop asking.
void ipDialCCP::runNextSelector() {
    switch (nextSelectorToFire) {
        case kNone:
            log::line("!!! no selector to fire for connection state?");
            statusLine("--> We're in a bad state and I don't know what to do!");
            onHook();
            break;
        case kSendStatus:
            sendStatusToCommander();
            break;
        case kDialStateA:
            dialStateA();
            break;
        case kCheckForReboot:
            checkForReboot();
            break;
        case kWaitForConnection:
            waitForConnection();
            break;
        case kWaitForDisconnect:
            waitForDisconnect();
            break;
        default:
            break;
    }
}

// First decision after log-on. Unknown (8) ends the attempt, connected (2) needs at most the
// firewall, and any other state asks for diagnostics to learn the signal strength.
void ipDialCCP::dialStateA() {
    nextSelectorToFire = kNone;
    int state = connectionState;
    if (state == 8) {
        log::line("connection state is unknown.");
        statusLine("Connection state is unknown?");
        onHook();
    } else if (state == 2) {
        log::line(
            "Already connected. Telling commander to start the background process, whichever it "
            "may be.");
        diagnosticLine(
            "!!! We are already connected; will set firewall rules for proper mail/web access.");
        if (tidehubAppContext()->firewallIsSet()) {
            log::line("spawning process");
            spawnProcess();
        } else {
            log::line("setting filters");
            // No diagnostics were read on this path, so signal gets a value that passes the check
            // for more than 50 in dialStateB.
            signal = 100;
            dialStateB();
        }
    } else {
        sendFixedRequest(kGetDiagnostics);
    }
}

void ipDialCCP::dialStateB() {
    if (connectionState == 4) {
        log::line("The satellite phone is not responding.");
        statusLine(
            "\nThe satellite phone is not responding. Power the phone off and then on, and try "
            "again.");
        onHook();
        return;
    }
    // The limit is exclusive: 50 is refused and 51 goes on.
    if (signal <= 50) {
        log::f("low signal, {}", signal);
        statusLine(fmt::format(
            "--> Signal strength of {}% is not sufficient to sustain the connection, try again "
            "later.",
            signal));
        onHook();
        return;
    }
    statusLine(fmt::format("satellite phone signal level is {}%", signal));
    statusLine("connecting to the phone");
    auto& defaults = UserDefaults::standard();
    DialConfiguration config;
    // Edition, number and reconnect settings are read afresh for each attempt, so a change in the
    // preferences takes effect with the next dial.
    config.zintarEdition = isZintarEdition(tidehubAppContext()->appName());
    config.dialNumberOverridden = dialNumberOverridden;
    config.dialno = dialCharacters(dialno);
    if (config.dialno.size() != dialno.size())
        log::line("the dial number holds characters that are not dial characters; left out");
    config.connectMode = defaults.integerForKey("IridiumWiFiReconnectMode");
    config.requireLogin = defaults.boolForKey("IridiumWiFiRequireLogin");
    std::string doc = dialConfigurationDocument(config);
    log::f("sending {}", doc);
    sendRequest(kDoDialScript, doc);
}

void ipDialCCP::setFilters() {
    if (commanderGoneOrCancelled()) {
        log::line("canceling in setFilters");
        onHook();
        return;
    }
    diagnosticLine("setting filters");
    Value choiceValue = connectionSetting("firewallSetting");
    // An unset choice counts as 2, block all. 1 and 3 open the firewall, and any other number,
    // such as 0, leaves the rules alone.
    std::int64_t choice = choiceValue.isNull() ? 2 : choiceValue.toInt();
    if (tidehubAppContext()->firewallIsSet()) {
        diagnosticLine("firewall was already set");
    } else if (choice == 2) {
        diagnosticLine("set firewall to block all");
        setFirewallRulesBlocking(true);
        return;
    } else if (choice == 1 || choice == 3) {
        diagnosticLine("set firewall to open");
        setFirewallRulesBlocking(false);
        return;
    }
    firewallNotApplicable();
}

// Skips the rules but not the reboot check: the dial parameters have been sent by now, and
// needsReboot must be read again before the box is told to connect.
void ipDialCCP::firewallNotApplicable() {
    diagnosticLine("firewall not applicable");
    nextSelectorToFire = kCheckForReboot;
    sendFixedRequest(kGetConnectionState);
}

// Last step before the phone dials. A box that wants a reboot gets that request instead of the
// order to connect, and the user has to start over.
void ipDialCCP::checkForReboot() {
    if (commanderGoneOrCancelled()) {
        log::line("canceling in checkForReboot");
        onHook();
    } else if (needsReboot) {
        log::line("Tidehub Wi-Fi is rebooting");
        statusLine(
            "--> The Tidehub Wi-Fi is rebooting. Please try connecting again in one minute.");
        statusLine(
            "--> Note that connection to the Tidehub Wi-Fi hotspot will be lost which may require "
            "you to manually reconnect before attempting to dial");
        sendFixedRequest(kDoReboot);
    } else {
        log::line("Configuring the Tidehub Wi-Fi...");
        statusLine("Configuring the Tidehub Wi-Fi");
        bConnecting = true;
        // Set before the request leaves, so that a hang-up from now on sends a disconnect even if
        // the last state read was 0. Clearing the flag below marks that state as older than the
        // order to connect.
        dialled_ = true;
        stateReadSinceConnect_ = false;
        sendFixedRequest(kConnectToNet);
    }
}

// Judges one poll while the link comes up: give up, hand over, or ask again. States of 3 and above
// count as failure, 2 is connected, and the rest keep waiting within the limits.
void ipDialCCP::waitForConnection() {
    int state = connectionState;
    log::f("wait for connection, conn state {}", state);
    diagnosticLine("waiting for the connection to come up");
    if (state == 1) bConnecting = true;
    if (state == 0) ++idleCount;
    // If every reply says idle, idleCount reaches 10 on the tenth reply and ends the wait.
    // Otherwise connectionAttempts, raised once per wait, is 10 when the eleventh reply arrives
    // and fails the test for more than 9.
    if (connectionAttempts > 9 || state >= 3 || (bConnecting && state == 0 && idleCount >= 10)) {
        log::line("unable to connect to the net");
        bConnecting = false;
        statusLine("Unable to connect to the network, hanging up now!");
        // The box was told to connect: make sure the phone goes down before reporting.
        hangUpThePhone(true);
        return;
    }
    if (state == 2) {
        nextSelectorToFire = kNone;
        bConnecting = false;
        // The commander may have cancelled while the link came up; handing over then would leave
        // the phone on line with nobody using it.
        if (auto c = commander(); c && c->isCancelled()) {
            statusLine("Cancelling connection...");
            log::line("commander is canceled, hanging up the phone");
            HangUp();
        } else {
            statusLine("connected to the net");
            log::line("connected to the net.");
            spawnProcess();
        }
        return;
    }
    log::line("dispatching delayed getConnectionStatus");
    diagnosticLine("not yet connected, still waiting");
    ++connectionAttempts;
    statusLine(fmt::format("waiting for connection to go live, attempts to connect is {}",
                           connectionAttempts));
    log::line("pausing 4 seconds while getting conn state for net connection");
    // One round takes at least six seconds: four here, one in sendRequest before the write and one
    // in socketDidWrite before the read. The timer is kept so that hangUpThePhone can cancel a
    // poll that is due.
    pollTimer_ = afterOnQueue(4.0, [this] { sendFixedRequest(kGetConnectionState); });
}

// Chooses how to take the phone down from the last known state and from whether the box was told
// to connect. A cancelled commander during connecting goes straight to the disconnect request.
void ipDialCCP::HangUpOnQueue() {
    if (bConnecting) {
        diagnosticLine("disconnecting...");
        log::line(
            "we're in the connecting phase but are trying to hang up. This must mean that "
            "commander is canceling. Better check!");
        if (auto c = commander(); c && c->isCancelled()) {
            // Waiting for the link to come up cannot work: every later reply ends
            // the work of a cancelled dialer. Tell the box to disconnect now.
            diagnosticLine(
                "commander is canceled and the phone is still connecting; hanging up now.");
            log::line("canceling while connecting, telling the box to disconnect");
            idleCount = 0;
            hangUpThePhone(true);
            return;
        }
        diagnosticLine("in hangup, phone is not connected. How did we get here?");
        log::line("commander isn't canceled, how did we get here?");
    }
    int state = connectionState;
    log::f("hangup, status is {}", state);
    // Gives the polls in waitForDisconnect their full count.
    idleCount = 0;
    if (state == 4 || state == 5 || state == 6) {
        log::line("unrecoverable error!");
        statusLine("--> Severe error while controlling the satellite phone, turn it off manually!");
        dropCommander();
        onHook();
    } else if (state == 0 && !dialled_) {
        log::line("phone is not active?");
        // Nothing was dialled, so there is nothing to disconnect. The phone is reported as down
        // only if a Status reply said idle; a 0 left from the constructor passes false.
        onHook(seenIdle());
    } else {
        hangUpThePhone(dialled_);
    }
}

// Sends the disconnect request, or arranges for it to be sent. afterDialling says that the box was
// told to connect, in which case a known state of 0 must not be taken as proof that the phone is
// down.
void ipDialCCP::hangUpThePhone(bool afterDialling) {
    if (isDisconnecting) {
        log::line(
            "calling HangUpThePhone when we are already trying, probably from multiple threads");
        return;
    }
    // Set before anything is sent: from here on socketDidRead no longer stops for a cancelled
    // commander, and a second call returns above.
    isDisconnecting = true;
    log::line("in hangUpThePhone");
    diagnosticLine("Hanging up the phone now");
    // A connect poll that is due would only ask again how the connecting goes.
    pollTimer_.cancel();
    if (connectionState == 0 && !afterDialling) {
        log::line("phone is not active?");
        diagnosticLine("in hang up but the phone is not active?");
        onHook(seenIdle());
        return;
    }
    auto s = socket();
    if (!s || !s->isConnected()) {
        // Nobody could finish this hang-up: end the attempt with the user told what to do.
        log::line("no connection to the Tidehub Wi-Fi, can't send the disconnect");
        statusLine("--> Error during disconnect; turn off the phone manually!");
        onHook();
        return;
    }
    // Only one request may be open, as answers are matched by order. If a Status request is under
    // way, its answer is read and set aside, and socketDidRead then sends the disconnect. Should
    // the connection fail first, socketDidDisconnect clears the flag and ends the attempt.
    if (inFlight_ >= 0) {
        log::f("the disconnect request waits for the answer to {}", stateString(inFlight_));
        disconnectAfterReply_ = true;
        return;
    }
    sendFixedRequest(kStartDisconnecting);
}

// Judges one poll while the phone goes down. Connected (2), 3 or a state older than the order to
// connect asks again; idle drops the socket and reports the phone as down.
void ipDialCCP::waitForDisconnect() {
    int state = connectionState;
    log::f("waitfordisconnect, status is {}", state);
    diagnosticLine("waiting for disconnect to occur");
    // idleCount rises by one per poll from 0, so eleven Status requests go out and the twelfth
    // call gives up.
    if (state >= 4 || idleCount >= 11) {
        log::line("can't complete the disconnect?");
        statusLine("--> Error during disconnect; turn off the phone manually!");
        // The phone was not seen to go down, so this end is posted as "transferComplete" and not
        // as on the hook.
        postNotification(kTransferCompleteNotification);
        return;
    }
    // Told to connect after its last Status reply, the box is asked again: that
    // reply says nothing about the phone now.
    if (state == 2 || state == 3 || (dialled_ && !stateReadSinceConnect_)) {
        ++idleCount;
        log::line("waiting for disconnect");
        sendFixedRequest(kGetConnectionState);
        return;
    }
    // The order to connect has been undone, so a later hang-up goes by the state alone again.
    dialled_ = false;
    if (state == 0) {
        log::line("wan state is idle");
        disconnect();
    }
    log::line("disconnected");
    statusLine("satellite phone is disconnected");
    // Only a state of 0 vouches for the phone. Another state that gets here, such as 1, still ends
    // the attempt but passes false.
    onHook(state == 0);
}

// --- Socket events -----------------------------------------------------------

void ipDialCCP::socketDidReadPartial(AsyncSocket& s, std::size_t partialLength, long tag) {
    if (!isCurrent(s)) return;
    log::f("received partial data of length {} for tag {} ({})", partialLength, tag,
           stateString(static_cast<int>(tag)));
}

void ipDialCCP::socketDidWritePartial(AsyncSocket& s, std::size_t partialLength, long tag) {
    if (!isCurrent(s)) return;
    log::f("ccp wrote partial data of length {} to tag {}", partialLength, tag);
}

// Reports the step that got no answer, and only to a commander that still wants the work. Every
// path returns 0 and none ends the attempt here.
double ipDialCCP::socketShouldTimeoutRead(AsyncSocket& s, long tag, double, std::size_t) {
    if (!isCurrent(s)) return 0;
    int state = static_cast<int>(tag);
    if (auto c = commander(); c && !c->isCancelled()) {
        statusLine(fmt::format("--> Failed to read data from the Tidehub Wi-Fi at step {} ({})?",
                               tag, stateString(state)));
        if (state == kSetFirewallRules) {
            log::line("giving up on the firewall");
            diagnosticLine("timeout configuring the firewall");
            log::f("buffer is {} bytes", buffer ? buffer->size() : 0);
            // Drops the part of the rules' answer that did arrive, so that it cannot be joined to
            // a later one.
            buffer.reset();
            bufferOffset = 0;
        } else {
            log::line("ccp read timeout!");
        }
    }
    return 0;
}

double ipDialCCP::socketShouldTimeoutWrite(AsyncSocket& s, long, double, std::size_t) {
    if (isCurrent(s)) log::line("ccp write timeout!");
    return 0;
}

// Handles a connection lost with an error; a close without one, or from a socket already let go,
// is ignored. This is where an attempt ends when the box stops responding in mid-chain.
void ipDialCCP::socketDidDisconnect(AsyncSocket& s, const std::optional<SocketError>& error) {
    if (!isCurrent(s) || !error) return;
    log::f("error is {}", error->description);
    statusLine(
        fmt::format("socket error ({}), disconnecting", capitalizeWords(error->description)));
    // A status check still owes its dictionary. getStatusOnQueue set deviceState to 0, so a box
    // that was lost before any Status reply is reported with device state 0.
    if (getConnectionStatus && !statusReported_) sendStatusToCommander();
    // The connection is gone: drop it so that the next use starts afresh.
    inFlight_ = -1;
    disconnectAfterReply_ = false;
    // Checked again because sending the status also disconnects, which may already have dropped
    // this socket.
    if (auto current = socket(); current && current.get() == &s) {
        setSocket(nullptr);
        current->detach();
    }
    onHook();
}

}  // namespace zintar
