/*
 * Plays the connection's dial or hang-up script against an AT command device over TCP. A script
 * alternates commands and expected replies: each write is followed by a read, takeReply turns the
 * bytes into a verdict, and handleChatReply sends the next command or ends the chat. A finished
 * dial hands over to spawnProcess; a finished hang-up closes the device and posts the
 * notification. A status check plays no script here: once the device is reached, a second socket
 * tries the mail server and its outcome is a second report. isDisconnecting keeps a hang-up going
 * after the commander is gone.
 */
#include "link/ip_dial_hayes.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "platform/log.h"
#include "platform/notification_center.h"
#include "platform/user_defaults.h"

namespace zintar {

namespace {

// A line longer than this without a line end is judged as it stands.
constexpr std::size_t kMaxLine = 4096;
// Chat tags stay below the Drex command states (101 and up).
constexpr std::size_t kMaxChatTokens = 100;

char lowerChar(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), lowerChar);
    return s;
}

std::size_t findNoCase(const std::string& text, const std::string& what, std::size_t from = 0) {
    // An empty `what` finds nothing, unlike with std::string::find. Lowering keeps each byte in
    // its place, so the position also holds for the original text.
    if (what.empty() || text.size() < what.size()) return std::string::npos;
    return lower(text).find(lower(what), from);
}

bool containsNoCase(const std::string& text, const std::string& what) {
    return findNoCase(text, what) != std::string::npos;
}

std::string trim(const std::string& s) {
    auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    std::size_t b = 0, e = s.size();
    while (b < e && space(s[b])) ++b;
    while (e > b && space(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// The bytes up to the first NUL, each byte taken as a Latin-1 character
// (plain ASCII stays as it is), in UTF-8.
std::string latin1Text(const Bytes& data) {
    std::string out;
    out.reserve(data.size());
    for (std::uint8_t b : data) {
        if (b == 0) break;
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
        } else {
            // A byte from 0x80 up becomes two: 0xE9 gives 0xC0 | 3 = 0xC3 and then 0x80 | 0x29 =
            // 0xA9.
            out.push_back(static_cast<char>(0xC0 | (b >> 6)));
            out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    return out;
}

// Every occurrence of `what`, in any letter case.
std::string replaceAllNoCase(const std::string& text, const std::string& what,
                             const std::string& with) {
    std::string out;
    const std::string low = lower(text), key = lower(what);
    std::size_t at = 0;
    // `what` must not be empty, or the search would stay at one position for ever. It runs on the
    // old text, so an inserted value is not searched again.
    for (std::size_t hit; (hit = low.find(key, at)) != std::string::npos; at = hit + key.size()) {
        out.append(text, at, hit - at);
        out.append(with);
    }
    out.append(text, at, std::string::npos);
    return out;
}

// The first letter of each word in upper case, the others in lower case.
std::string capitalized(const std::string& text) {
    std::string out = text;
    bool start = true;
    for (auto& c : out) {
        unsigned char u = static_cast<unsigned char>(c);
        if (std::isalnum(u)) {
            c = static_cast<char>(start ? std::toupper(u) : std::tolower(u));
            start = false;
        } else {
            start = true;
        }
    }
    return out;
}

std::vector<std::string> splitAtSpaces(const std::string& script) {
    std::vector<std::string> tokens;
    std::size_t at = 0;
    for (;;) {
        std::size_t sp = script.find(' ', at);
        // Two spaces in a row give an empty token, which takes a place in the order of commands
        // and replies. Even an empty script gives one token, so element 0 exists.
        tokens.push_back(script.substr(at, sp == std::string::npos ? std::string::npos : sp - at));
        if (sp == std::string::npos) break;
        at = sp + 1;
    }
    return tokens;
}

std::string connectionSetting(const char* key) {
    Value v = UserDefaults::standard().objectForKey("connectionSettings")["settings"][key];
    return v.toString();
}

}  // namespace

bool isDialNumber(const std::string& number) {
    static const std::string allowed = "0123456789+*#,!@ABCDPTWabcdptw";
    // A space is not in the list, so a number put in for $dialno stays one token when the script
    // is split.
    return !number.empty() && number.size() <= 64 &&
           number.find_first_not_of(allowed) == std::string::npos;
}

ipDialHayes::ipDialHayes() = default;

ipDialHayes::~ipDialHayes() {
    if (heartbeatSocket) heartbeatSocket->detach();
}

// --- dialer operations ---

void ipDialHayes::prepareSocket() {
    // The queue comes first because the socket is created on it. An existing socket is kept, so a
    // log-on can find it still connected.
    createQueue(queueLabel());
    if (!socket()) setSocket(AsyncSocket::create(socketOwner(), queue));
}

void ipDialHayes::logonOnQueue(const std::string& address, std::uint16_t port) {
    connectForLogon(address, port, connect_timeout);
}

void ipDialHayes::takeOverSession(const std::string& line) {
    statusLine(line);
    connectionState = 2;
    isConnected = true;
    spawnProcess();
}

void ipDialHayes::connectForLogon(const std::string& address, std::uint16_t port, int timeout) {
    diagnosticLine(fmt::format("logging into {}, port {}", address, port));
    // The same object may have served a status check or a hang-up before; flags left over from it
    // would send the replies down the wrong path.
    getConnectionStatus = false;
    isDisconnecting = false;
    prepareSocket();
    auto s = socket();
    if (s->isConnected() && shutdownConnection()) {
        HangUp();
        return;
    }
    if (!s->connect(address, port, timeout)) log::f("can't connect to host {}", address);
}

void ipDialHayes::getStatusOnQueue(const std::string& address, std::uint16_t port) {
    diagnosticLine(fmt::format("getting status for AT type device at {}", address));
    getConnectionStatus = true;
    isDisconnecting = false;
    prepareSocket();
    if (!socket()->connect(address, port, connect_timeout)) {
        diagnosticLine(fmt::format("can't connect to device at {}", address));
        sendStatusToCommander();
    }
}

void ipDialHayes::HangUpOnQueue() {
    // A hang-up already under way is not started again.
    if (hangUpRunning_) return;
    isDisconnecting = true;
    diagnosticLine("hanging up now");
    auto s = socket();
    if (s && s->isConnected()) {
        doChat(2);
    } else {
        postNotification(kPhoneIsOnTheHookNotification);
    }
}

void ipDialHayes::disconnectOnQueue() {
    closeDeviceSocket();
    releaseQueue();
}

void ipDialHayes::sendStatusToCommanderOnQueue() {
    // The dictionary is built before the disconnect, and a report thus also ends the use of the
    // device.
    deliverStatus(makeStatusDictionary(connectionState, deviceState));
    disconnect();
}

void ipDialHayes::closeDeviceSocket() {
    if (auto s = socket()) {
        s->detach();
        setSocket(nullptr);
    }
    // Half a line left here would be put before the first reply of the next connection, and
    // hangUpRunning_ left set would block the next hang-up.
    lineBuffer_.clear();
    hangUpRunning_ = false;
}

// Ends a use in a fixed order: the line, the socket, the queue, and the notification last, so a
// listener finds the device already let go. An empty line shows nothing, for callers that have
// already reported.
void ipDialHayes::endAttempt(const std::string& line, bool withObject, bool phoneIsDown) {
    if (!line.empty()) statusLine(line);
    closeDeviceSocket();
    releaseQueue();
    postOnTheHook(withObject, phoneIsDown);
}

// --- the chat ---

void ipDialHayes::doChat(int which) {
    diagnosticLine("starting chat (this may take a while)");
    // 1 dials, another value hangs up. The hang-up flags are set before the first command, so that
    // writeCommand does not count it as a dial and a second HangUp returns at once.
    const bool dial = which == 1;
    if (dial) {
        dialCommandSent_ = false;
    } else {
        isDisconnecting = true;
        hangUpRunning_ = true;
    }
    std::string script = connectionSetting(dial ? "ipdialchat" : "ipdischat");
    if (script.empty()) {
        endAttempt(
            dial ? "The connection has no dial script" : "The connection has no hang-up script",
            true);
        return;
    }
    if (script.find("$dialno") != std::string::npos) {
        if (dialno.empty()) {
            endAttempt("The connection has no dial number", true);
            return;
        }
        if (!isDialNumber(dialno)) {
            endAttempt("The dial number holds characters that cannot be dialled", true);
            return;
        }
        diagnosticLine(fmt::format("replaced $dialno with {}", dialno));
        script = replaceAllNoCase(script, "$dialno", dialno);
    }
    if (script.find("$localip") != std::string::npos) {
        auto ip = getIPAddress();
        if (!ip) {
            endAttempt("The phone has no Wi-Fi address for $localip", true);
            return;
        }
        diagnosticLine(fmt::format("replaced $localip with {}", *ip));
        script = replaceAllNoCase(script, "$localip", *ip);
    }
    // Tokens at even places are sent; those at odd places stand for replies and are stepped over
    // without being compared. "ATZ OK ATDT5551234 OK" gives state_count 4: ATZ goes out and
    // state_index becomes 1; an OK moves it to 2, ATDT5551234 goes out and it becomes 3; the next
    // OK makes it 4 and the chat is done.
    currentChatSequence = splitAtSpaces(script);
    if (currentChatSequence.size() > kMaxChatTokens) {
        currentChatSequence.clear();
        endAttempt("The chat script has too many steps", true);
        return;
    }
    state_count = static_cast<int>(currentChatSequence.size());
    state_index = 0;
    lineBuffer_.clear();
    diagnosticLine(fmt::format("sent {}", currentChatSequence[0]));
    writeCommand(currentChatSequence[0], 0);
    state_index = 1;
}

void ipDialHayes::writeCommand(const std::string& command, long tag) {
    auto s = socket();
    if (!s) return;
    // takeReply needs the last command to drop its echo, and handleChatReply to see whether a dial
    // was refused.
    lastCommand_ = command;
    // "ATDT5551234" marks the phone as possibly off the hook; "at+dp=" does not, as its third
    // character is no "d".
    if (!isDisconnecting && lower(trim(command)).rfind("atd", 0) == 0) dialCommandSent_ = true;
    s->write(command + "\r\n", connect_timeout, tag);
}

ipDialHayes::Reply ipDialHayes::takeReply(const Bytes& data) {
    lineBuffer_ += latin1Text(data);
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Ended lines are judged, the rest waits. If a line end and "O" arrive first, "O" stays in the
    // buffer and the verdict is None; once "K" and a line end follow, the line reads "OK".
    for (std::size_t i = 0; i < lineBuffer_.size(); ++i) {
        if (lineBuffer_[i] == '\r' || lineBuffer_[i] == '\n') {
            lines.push_back(lineBuffer_.substr(start, i - start));
            start = i + 1;
        }
    }
    lineBuffer_.erase(0, start);
    if (lineBuffer_.size() > kMaxLine) {
        lines.push_back(lineBuffer_);
        lineBuffer_.clear();
    }

    Reply r;
    bool ok = false, error = false;
    // Only AT commands are echoed by a device; a token such as "OK" that a
    // shifted script sends as a command must still count when it comes back.
    std::string echo = lower(trim(lastCommand_));
    if (echo.rfind("at", 0) != 0) echo.clear();
    for (const auto& raw : lines) {
        std::string line = trim(raw);
        if (line.empty()) continue;
        // The device's echo of our own command is not a reply, and an echo of
        // the log-on command is never kept anywhere.
        if ((!echo.empty() && lower(line) == echo) || containsNoCase(line, "at+login")) continue;
        if (!r.text.empty()) r.text += "\n";
        r.text += line;
        // ERROR is looked for first, and the verdict prefers it to an OK elsewhere in the same
        // reply.
        if (containsNoCase(line, "ERROR")) {
            error = true;
        } else if (containsNoCase(line, "OK")) {
            ok = true;
        } else {
            r.infoLines.push_back(line);
        }
    }
    r.verdict = error ? Verdict::Error : ok ? Verdict::Ok : Verdict::None;
    // A tail without a line end is dropped with the verdict, so that it does not join the answer
    // to the next command.
    if (r.verdict != Verdict::None) lineBuffer_.clear();
    return r;
}

std::string ipDialHayes::readText(const Bytes& data) {
    return trim(latin1Text(data));
}

std::string ipDialHayes::masked(const std::string& text) const {
    std::string out;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t eol = text.find_first_of("\r\n", at);
        std::string line = text.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
        std::size_t hit = findNoCase(line, "at+login");
        // 8 is the length of "at+login": "at+login=abc" comes out as "at+login=********", and
        // whatever else followed on that line is cut.
        if (hit != std::string::npos) line = line.substr(0, hit + 8) + "=********";
        out += line;
        if (eol == std::string::npos) break;
        out += text[eol];
        at = eol + 1;
    }
    if (secret_.size() >= 3) {
        // Search on after each mask: a password such as "****" is found in the mask itself.
        const std::string mask = "********";
        for (std::size_t p = 0; (p = out.find(secret_, p)) != std::string::npos; p += mask.size())
            out.replace(p, secret_.size(), mask);
    }
    return out;
}

void ipDialHayes::cancelTransfer() {
    statusLine("cancelling mail transfer.");
    // A dial command already sent may have taken the phone off the hook.
    if (dialCommandSent_ && !isDisconnecting) {
        // Cleared first, so that a second cancellation does not ask for another hang-up.
        dialCommandSent_ = false;
        auto s = socket();
        if (s && s->isConnected()) HangUp();
    }
    postNotification(kTransferCompleteNotification, false);
}

void ipDialHayes::handleChatReply(const Reply& reply) {
    if (reply.verdict == Verdict::Ok) {
        ++state_index;  // steps over the expected-reply token
        if (state_index >= state_count) {
            if (isDisconnecting) {
                diagnosticLine("disconnected");
                // The last argument is true because each command of the hang-up script was
                // answered with OK, so the phone is reported as down.
                endAttempt("", false, true);
            } else {
                statusLine("connected to the device");
                isConnected = true;
                if (getConnectionStatus)
                    sendHeartbeat();
                else
                    spawnProcess();
            }
            return;
        }
        const std::string& token = currentChatSequence[static_cast<std::size_t>(state_index)];
        diagnosticLine(fmt::format("sending {}", token));
        writeCommand(token, state_index);
        ++state_index;
        if (state_index == state_count - 1) statusLine("waiting for the connection to go live");
        return;
    }
    // "ERROR"
    if (reply.text.find("Session in progress") != std::string::npos) {
        takeOverSession("The phone already is active.");
        return;
    }
    if (isDisconnecting) {
        // The hang-up ends here, once; playing it again would loop.
        endAttempt("Recieved an error from the device", false);
        return;
    }
    statusLine("Recieved an error from the device");
    if (!isConnected) {
        connectionState = 6;
        sendStatusToCommander();
        // Refused before the dial or in answer to it, the phone did not go on line.
        const bool refusedDial = lower(trim(lastCommand_)).rfind("atd", 0) == 0;
        // A refused ATZ or a refused ATDT gives true; an error to a command sent after an accepted
        // ATDT gives false, as the phone may be on line.
        postOnTheHook(false, !dialCommandSent_ || refusedDial);
    } else {
        HangUp();
    }
}

// --- the status check's heartbeat ---

void ipDialHayes::sendHeartbeat() {
    diagnosticLine("creating socket to mail server");
    auto& defaults = UserDefaults::standard();
    Value server = defaults.objectForKey("serverSettings");
    std::string address = server["ipaddress"].toString();
    std::int64_t port = server["port"].toInt();
    if (demoModeIsOn()) {
        address = demoServerAddress();
        port = kDemoServerPort;
    }
    diagnosticLine(fmt::format("socketCommander logging onto server {}", address));
    // 1 is reported while the mail server is still to be tried; a second report follows with 2 or
    // 0.
    connectionState = 1;
    sendStatusToCommander();  // also lets the device go
    // The disconnect that goes with the report releases the queue, so one is made ready again for
    // the heartbeat socket.
    createQueue(queueLabel());
    if (!heartbeatSocket) heartbeatSocket = AsyncSocket::create(socketOwner(), queue);
    if (!heartbeatSocket->connect(address, static_cast<std::uint16_t>(port & 0xFFFF),
                                  connect_timeout)) {
        statusLine("can't connect to the mail server");
        heartbeatSocket->detach();
        heartbeatSocket.reset();
        connectionState = 0;
        sendStatusToCommander();
    }
}

// --- socket callbacks ---

void ipDialHayes::socketDidConnect(AsyncSocket& s, const std::string& host, std::uint16_t) {
    deviceState = 1;
    statusLine(fmt::format("connected to {}", host));
    // Both sockets report here. For the heartbeat the connection itself is the answer, so nothing
    // is sent on it and it is dropped after the report.
    if (heartbeatSocket && &s == heartbeatSocket.get()) {
        connectionState = 2;
        isConnected = true;
        sendStatusToCommander();
        heartbeatSocket->detach();
        heartbeatSocket.reset();
        return;
    }
    if (getConnectionStatus) {
        sendHeartbeat();
    } else {
        doChat(shutdownConnection() ? 2 : 1);
    }
}

void ipDialHayes::socketDidWrite(AsyncSocket& s, long) {
    if (&s != socket().get()) return;
    // The hang-up goes on even for a commander that went away.
    if (!isDisconnecting && commanderGoneOrCancelled()) {
        cancelTransfer();
        return;
    }
    // The reply is asked for once the write has gone out. Its tag is the place of the expected
    // reply in the script, or a subclass's own step number.
    s.readAvailable(connect_timeout, state_index);
}

void ipDialHayes::socketDidRead(AsyncSocket& s, const Bytes& data, long) {
    if (&s != socket().get()) return;
    if (!isDisconnecting && commanderGoneOrCancelled()) {
        cancelTransfer();
        return;
    }
    diagnosticLine(fmt::format("got a response of {}", masked(readText(data))));
    Reply reply = takeReply(data);
    if (reply.verdict == Verdict::None) {
        // An unfinished reply is read on with the same tag, and each piece starts a new wait of
        // connect_timeout.
        s.readAvailable(connect_timeout, state_index);
        return;
    }
    handleChatReply(reply);
}

double ipDialHayes::socketShouldTimeoutRead(AsyncSocket&, long tag, double, std::size_t) {
    // During a hang-up chat the HangUp below changes nothing, because hangUpRunning_ is set; a
    // silent device does not make the script start again.
    statusLine(fmt::format("\nFailed to read data from the device at step {}?", tag));
    HangUp();
    return 0;
}

double ipDialHayes::socketShouldTimeoutWrite(AsyncSocket&, long, double, std::size_t) {
    log::line("at write timeout!");
    return 0;
}

void ipDialHayes::socketDidDisconnect(AsyncSocket& s, const std::optional<SocketError>& error) {
    // A close without an error ends here. What follows handles failures, told apart by which of
    // the two sockets failed.
    if (!error) return;
    const std::string line =
        fmt::format("socket error ({}), disconnecting", capitalized(error->description));
    if (heartbeatSocket && &s == heartbeatSocket.get()) {
        // The mail server cannot be reached: the check's answer is "no link".
        statusLine(line);
        heartbeatSocket->detach();
        heartbeatSocket.reset();
        statusLine("can't connect to the mail server");
        connectionState = 0;
        sendStatusToCommander();
        return;
    }
    if (&s != socket().get()) return;
    statusLine(line);
    closeDeviceSocket();
    postNotification(kPhoneIsOnTheHookNotification);
}

}  // namespace zintar
