#include "web/socket_for_web.h"

#include <fmt/format.h>

#include "platform/demo_settings.h"
#include "platform/log.h"
#include "platform/notification_center.h"

namespace zintar {

namespace {

const char* const kWebQueueLabel = "com.brovik.socketForWeb";
const Bytes kLineEnd{'\r', '\n'};

}  // namespace

socketForWeb::socketForWeb(std::weak_ptr<socketCommandDelegate> commander)
    : socketCommander(std::move(commander), false) {}

socketForWeb::~socketForWeb() {
    log::line("socketForWeb dealloc");
}

// --- Log-on ----------------------------------------------------------------------

void socketForWeb::logon(const std::string& host, std::uint16_t port, const std::string& user,
                         const std::string& password) {
    if (letGo_.load()) {
        log::line("socketForWeb: let go before its log-on; nothing is sent");
        return;
    }
    // Each log-on stands alone: its own queue, socket and outcome.
    outcomePosted_.store(false);
    goodbyeDue_.store(false);
    {
        std::lock_guard lk(holdMutex_);
        hold_.reset();
    }
    ignoreError = false;
    skippedBlankLine_ = false;
    startSession(host, port, user, password, kWebQueueLabel, true);
}

std::string socketForWeb::makeLogonCommand() const {
    return logonLine(kWebLogonConnectionIndex);
}

bool socketForWeb::parseLoginReply(const std::string& text) {
    if (splitAtSpaces(text).front() == "chk") return true;
    // The reply as the server sent it, without its line end.
    std::string reply = text;
    while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r')) reply.pop_back();
    addStatus(fmt::format("Failed to log on to the server: {}", log::redact(reply)));
    return false;
}

void socketForWeb::endWithoutConnection() {
    setStatusValue(kStatusClosing);
    postOutcome(kProxyAccessDeniedNotification);
}

// --- Outcome and end -------------------------------------------------------------------

void socketForWeb::postOutcome(const char* name) {
    if (letGo_.load() || outcomePosted_.exchange(true)) return;
    // Observers may let this client go; it stays alive until the post returns.
    auto self = shared_from_this();
    log::f("socketForWeb: {}", name);
    NotificationCenter::defaultCenter().post(name);
}

void socketForWeb::deny() {
    disconnect();
    addStatus("failed to authenticate with the server, web proxy access is denied.");
    postOutcome(kProxyAccessDeniedNotification);
}

bool socketForWeb::stopWhenCancelled() {
    auto c = commander();
    if (c && !c->isCancelled()) return false;
    if (!socket()) return true;  // the owner closed the connection already
    log::line("cancelling server verification.");
    if (c) addStatus("cancelling server verification.");
    disconnect();
    postOutcome(kProxyAccessDeniedNotification);
    return true;
}

void socketForWeb::leave() {
    letGo_.store(true);
    setCommander({});
    // The server is owed its goodbye once it took the log-on.
    if (!goodbyeDue_.load()) disconnect();
}

void socketForWeb::disconnect() {
    auto self = shared_from_this();
    socketCommander::disconnect();
    goodbyeDue_.store(false);
    std::lock_guard lk(holdMutex_);
    hold_.reset();
}

void socketForWeb::finish() {
    disconnect();
}

bool socketForWeb::holdsItself() const {
    std::lock_guard lk(holdMutex_);
    return hold_ != nullptr;
}

// --- Socket callbacks ------------------------------------------------------------------

void socketForWeb::socketDidConnect(AsyncSocket& s, const std::string& host, std::uint16_t port) {
    log::f("socketForWeb: connected to {}:{}", host, port);
    setStatusValue(kStatusConnected);
    if (demoModeIsOn()) connectionType = 0;
    // A link connection sends small writes at once; its buffer sizes stay as they are.
    if (connectionType != 0) s.setNoDelay(true);
    addStatus(fmt::format("Connected to {}:{}", host, port));
    s.write(makeLogonCommand(), ipConnectionTimeout, kTagLogon);
}

void socketForWeb::socketDidWrite(AsyncSocket& s, long tag) {
    log::f("socketForWeb: wrote {}", statusText(tag));
    if (tag == kTagLogoff) {
        // The outcome is settled; the goodbye is finished whatever the commander does now.
        s.readToDelimiter(kLineEnd, ipTransferTimeout, kTagLogoffAck, kMaxReplyLength);
        return;
    }
    if (stopWhenCancelled()) return;
    if (tag == kTagLogon)
        s.readToDelimiter(kLineEnd, ipTransferTimeout, kTagLogon, kMaxReplyLength);
}

void socketForWeb::socketDidRead(AsyncSocket& s, const Bytes& data, long tag) {
    log::f("socketForWeb: read {} ({} bytes)", statusText(tag), data.size());
    if (tag == kTagLogoffAck) {
        // A server that ends its log-on reply with an empty line leaves that line
        // in front of the goodbye's answer.
        if (data == kLineEnd && !skippedBlankLine_) {
            skippedBlankLine_ = true;
            s.readToDelimiter(kLineEnd, ipTransferTimeout, kTagLogoffAck, kMaxReplyLength);
            return;
        }
        log::line("logoff ack, we are done with the mail server for web");
        finish();
        return;
    }
    if (stopWhenCancelled()) return;
    if (tag != kTagLogon) return;

    // The whole reply, line end included, is parsed: its first word must be "chk".
    auto text = asciiText(data);
    if (!text) addStatus("Failed to log on to the server: (not text)");
    if (!text || !parseLoginReply(*text)) {
        deny();
        return;
    }
    addStatus("Logged onto the server.");
    goodbyeDue_.store(true);
    {
        std::lock_guard lk(holdMutex_);
        hold_ = std::static_pointer_cast<socketForWeb>(shared_from_this());
    }
    postOutcome(kProxyAccessGrantedNotification);
    if (socket() && goodbyeDue_.load())
        goodBye();
    else
        finish();  // an observer closed the connection
}

double socketForWeb::socketShouldTimeoutRead(AsyncSocket& s, long tag, double elapsed,
                                             std::size_t bytesDone) {
    log::f("socketForWeb: read {} timed out after {} s", statusText(tag), elapsed);
    if (tag == kTagLogoffAck) ignoreError = true;
    return 0;
}

double socketForWeb::socketShouldTimeoutWrite(AsyncSocket& s, long tag, double elapsed,
                                              std::size_t bytesDone) {
    log::f("socketForWeb: write {} timed out after {} s", statusText(tag), elapsed);
    return 0;
}

void socketForWeb::socketDidDisconnect(AsyncSocket& s, const std::optional<SocketError>& error) {
    log::f("socketForWeb: disconnected{}", error ? " with an error" : "");
    if (error) {
        if (!ignoreError) addStatus(socketErrorLine(*error));
        postOutcome(kProxyAccessDeniedNotification);
    }
    finish();
}

}  // namespace zintar
