/*
 * Prepares a link device with AT commands before the inherited chat takes over. Once connected,
 * the device password goes out, and its reply leads to the hang-up chat, a status query or a dial.
 * A dial first asks for the configuration checksum; then either the firewall rules are written and
 * the new checksum is stored, or the dial number is overridden when the settings ask for it, and
 * the dial chat follows. state_index links a command to its reply: it must be set before the
 * write, because the read that follows is tagged with it.
 */
#include "link/ip_dial_drex.h"

#include <fmt/format.h>

#include <cctype>

#include "platform/bundle.h"
#include "platform/log.h"
#include "platform/user_defaults.h"

namespace zintar {

namespace {

Value connectionSettings() {
    return UserDefaults::standard().objectForKey("connectionSettings")["settings"];
}

// Compares in upper case, so a bundle named "Zintar Mail" counts as the service edition. An empty
// name counts too.
bool isServiceEdition() {
    std::string name = Bundle::main().name();
    for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name.empty() || name.find("ZINTAR") != std::string::npos;
}

}  // namespace

// The password follows "at+login=" on one command line: a line feed (0x0A) is refused, a space
// passes. An empty password passes too; more than 128 bytes do not.
bool isSendableDevicePassword(const std::string& password) {
    if (password.size() > 128) return false;
    for (unsigned char c : password)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

ipDialDREX::ipDialDREX() {
    diagnosticLine(fmt::format("logon timeout is {}", logon_timeout));
}

void ipDialDREX::logonOnQueue(const std::string& address, std::uint16_t port) {
    log::line("logon via drex device");
    connectForLogon(address, port, logon_timeout);
}

void ipDialDREX::getStatusOnQueue(const std::string& address, std::uint16_t port) {
    getConnectionStatus = true;
    isDisconnecting = false;
    diagnosticLine("getting drex device connection status");
    prepareSocket();
    if (!socket()->connect(address, port, logon_timeout)) {
        diagnosticLine("can't connect to device to get the status?");
        sendStatusToCommander();
    }
}

void ipDialDREX::socketDidConnect(AsyncSocket&, const std::string& host, std::uint16_t) {
    deviceState = 1;
    statusLine(fmt::format("connected to {}", host));
    authenticateWithDevice();
}

void ipDialDREX::authenticateWithDevice() {
    SecretRead stored = readDevicePassword();
    // A store that could not be read differs from a store without a password: the first ends the
    // attempt, the second falls back to the edition's default below.
    if (stored.unavailable()) {
        log::line("no device log-on: the device password could not be read");
        endAttempt(kDevicePasswordUnreadableLine, true);
        return;
    }
    std::string password = stored.found() ? std::move(stored.value)
                                          : UserDefaults::standard().stringForKey(
                                                isServiceEdition() ? kDrexDefaultPasswordServiceKey
                                                                   : kDrexDefaultPasswordOtherKey);
    // A line end or control character would end the command early and let
    // the rest reach the device as a command of its own.
    if (!isSendableDevicePassword(password)) {
        endAttempt("The device password holds characters that cannot be sent to the device", true);
        return;
    }
    // Set before the command is written, so that masked() already knows the password when a reply
    // repeats it.
    secret_ = password;
    log::addSecret(password);
    state_index = 101;
    diagnosticLine("sent at+login=DEVICE PASSWORD");
    writeCommand("at+login=" + password, 101);
}

void ipDialDREX::getChecksumAndSave(bool save) {
    // The same command serves both uses, and the state number tells them apart when the reply
    // comes: 102 compares the sum with the stored one, 103 stores it after the rules were written.
    state_index = save ? 103 : 102;
    diagnosticLine("getting checksum, command is at+sum");
    writeCommand("at+sum", state_index);
}

bool ipDialDREX::verifyChecksum() {
    diagnosticLine("verifying checksum");
    Value settings = connectionSettings();
    const Value& firewall = settings["firewallSetting"];
    if (firewall.isNull() || firewall.toInt() == 0) {
        log::line("skipping checksum as we are not setting the firewall");
        return false;
    }
    const Value& stored = settings["md5checksum"];
    // Without a stored sum or an answer from the device there is nothing to compare, and the rules
    // are written. "a1f0" stored and "a1f0" answered gives false; "A1F0" would differ, as case
    // counts.
    if (!stored.isNull() && lastResponse && stored.toString() == *lastResponse) {
        diagnosticLine("checksum does match");
        return false;
    }
    diagnosticLine("checksum does not match");
    return true;
}

void ipDialDREX::setFirewall() {
    auto c = commander();
    if (c && c->isCancelled()) {
        log::line("canceling in setFilters");
        postNotification(kPhoneIsOnTheHookNotification);
        return;
    }
    const Value& value = connectionSettings()["firewallSetting"];
    const std::int64_t setting = value.isNull() ? 2 : value.toInt();
    const char* rules = nullptr;
    // Settings 1 and 2 send the same three rules and 3 the opposite ones; for another number, such
    // as 7, rules stays null and no command is sent.
    if (setting == 1 || setting == 2) rules = "disable,disable,disable";
    if (setting == 3) rules = "enable,enable,enable";
    if (!rules) {
        // No command goes out, so no reply is awaited: the firewall stays as it is.
        log::f("firewall setting {} is not known, leaving the firewall as it is", setting);
        checkDialNumber();
        return;
    }
    state_index = 104;
    diagnosticLine(fmt::format("setting the firewall, command is at+firewall={}", setting));
    writeCommand(std::string("at+firewall=") + rules, 104);
}

void ipDialDREX::saveChecksum() {
    diagnosticLine("saving new checksum");
    auto self = std::static_pointer_cast<ipDialDREX>(shared_from_this());
    // Copied here, on the dialer's queue, because a later reply could overwrite lastResponse while
    // the block waits on the main queue.
    std::optional<std::string> sum = lastResponse;
    // The connection screens change "connectionSettings" on the main thread too.
    mainQueue().async([self, sum] {
        auto& defaults = UserDefaults::standard();
        Value all = defaults.objectForKey("connectionSettings");
        Value settings = all["settings"];
        if (sum)
            settings.set("md5checksum", *sum);
        else
            settings.erase("md5checksum");
        all.set("settings", settings);
        defaults.setObject("connectionSettings", all);
        defaults.synchronize();
        self->runOnQueue([self] {
            // The attempt may have ended while the settings were saved; closeDeviceSocket leaves
            // no socket then, and no chat must start.
            if (self->socket()) self->doChat(1);
        });
    });
}

void ipDialDREX::checkDialNumber() {
    Value settings = connectionSettings();
    if (!settings["dialNumberOverridden"].toBool()) {
        doChat(1);
        return;
    }
    const std::string number = settings["dialno"].toString();
    if (number.empty()) {
        endAttempt("The connection has no dial number", true);
        return;
    }
    // A comma would shift the command's fields.
    if (!isDialNumber(number) || number.find(',') != std::string::npos) {
        endAttempt("The dial number holds characters that cannot be dialled", true);
        return;
    }
    // For the number 5551234 the command is "at+dp=5551234,,,": the number fills the first field
    // and the commas leave the others empty.
    state_index = 105;
    diagnosticLine(fmt::format("sent dial override command at+dp={},,,", number));
    writeCommand("at+dp=" + number + ",,,", 105);
}

void ipDialDREX::getConnectionStatusCommand() {
    state_index = 106;
    diagnosticLine("getting connection status, command is at+status");
    writeCommand("at+status", 106);
}

void ipDialDREX::socketDidRead(AsyncSocket& s, const Bytes& data, long tag) {
    // A chat has at most 100 tokens, so its last read carries tag 99 at the highest, while the
    // preparation steps use 101 to 106. The tag alone thus picks the handler.
    if (tag <= 99) {  // a reply in the chat
        ipDialHayes::socketDidRead(s, data, tag);
        return;
    }
    if (&s != socket().get()) return;
    if (!isDisconnecting && commanderGoneOrCancelled()) {
        cancelTransfer();
        return;
    }
    diagnosticLine(fmt::format("got a response of {}", masked(readText(data))));
    Reply reply = takeReply(data);
    for (const auto& line : reply.infoLines) {
        if (getConnectionStatus) {
            std::string low = line;
            for (auto& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // The whole line is compared, since "disconnected" also contains "connected".
            if (low == "connected") connectionState = 2;
            if (low == "disconnected") connectionState = 0;
        }
        // Kept across reads: the sum and the "OK" may arrive in separate pieces, and the step is
        // handled at the "OK".
        lastResponse = line;
    }
    if (reply.verdict == Verdict::None) {
        s.readAvailable(connect_timeout, state_index);
        return;
    }
    handleDeviceReply(reply);
}

void ipDialDREX::handleDeviceReply(const Reply& reply) {
    if (reply.verdict == Verdict::Ok) {
        switch (state_index) {
            case 101:
                if (shutdownConnection()) {
                    statusLine(
                        "attempting to shut down the phone; this can take up to a minute or more.");
                    doChat(2);
                } else if (getConnectionStatus) {
                    getConnectionStatusCommand();
                } else {
                    getChecksumAndSave(false);
                }
                break;
            case 102:
                if (verifyChecksum())
                    setFirewall();
                else
                    checkDialNumber();
                break;
            case 103:
                saveChecksum();
                break;
            case 104:
                getChecksumAndSave(true);
                break;
            case 105:
                doChat(1);
                break;
            case 106:
                deviceState = 1;
                sendStatusToCommander();
                break;
            default:
                break;
        }
        return;
    }
    if (reply.text.find("Session in progress") != std::string::npos) {
        takeOverSession("a session is already active");
        return;
    }
    statusLine("Recieved an error from the device");
    // A status check reports -1 for a refused command. An attempt not yet connected ends with an
    // empty line, as the error was shown above; a live connection is hung up.
    if (getConnectionStatus) {
        connectionState = -1;
        sendStatusToCommander();
    } else if (!isConnected) {
        endAttempt("", false);
    } else {
        HangUp();
    }
}

}  // namespace zintar
