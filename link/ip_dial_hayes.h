#pragma once
// The dialer of link devices that take AT modem commands over TCP. It brings
// the link up by playing the connection's dial chat script ("ipdialchat"),
// takes it down with the hang-up script ("ipdischat"), and in a status check
// reports whether the service's mail server can be reached.
//
// A script is a list of tokens separated by single spaces: even positions are
// commands (sent with "\r\n"), odd positions stand for the device's replies,
// which are judged only by whether they hold "OK" or "ERROR". Replies are
// judged by complete lines, so a reply split across reads is still seen.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "link/dial_base.h"
#include "platform/demo_settings.h"

namespace zintar {

// A dial number may hold only these characters (digits, "+*#," and the
// Hayes dial modifiers), and at most 64 of them.
bool isDialNumber(const std::string& number);

class ipDialHayes : public ipDialBase {
  public:
    ipDialHayes();
    ~ipDialHayes() override;

  protected:
    // Dialer operations.
    void logonOnQueue(const std::string& address, std::uint16_t port) override;
    void getStatusOnQueue(const std::string& address, std::uint16_t port) override;
    void HangUpOnQueue() override;
    void disconnectOnQueue() override;
    void sendStatusToCommanderOnQueue() override;

    // Socket callbacks (on the dialer's queue).
    void socketDidConnect(AsyncSocket& s, const std::string& host, std::uint16_t port) override;
    void socketDidWrite(AsyncSocket& s, long tag) override;
    void socketDidRead(AsyncSocket& s, const Bytes& data, long tag) override;
    double socketShouldTimeoutRead(AsyncSocket& s, long tag, double elapsed,
                                   std::size_t bytesDone) override;
    double socketShouldTimeoutWrite(AsyncSocket& s, long tag, double elapsed,
                                    std::size_t bytesDone) override;
    void socketDidDisconnect(AsyncSocket& s, const std::optional<SocketError>& error) override;

    // 1 plays the dial script, any other value the hang-up script.
    void doChat(int which);
    // The status check's test of the mail server.
    void sendHeartbeat();

    virtual const char* queueLabel() const { return "com.brovik.controlQueueAT"; }
    // Creates the queue and the device socket when missing.
    void prepareSocket();
    // The logon's connection to the device, given `timeout` seconds; when a shutdown was
    // asked for and the connection is still up, it is hung up instead.
    void connectForLogon(const std::string& address, std::uint16_t port, int timeout);
    // The device reports a session in progress: it is taken over as connected.
    void takeOverSession(const std::string& line);
    // Writes one command with "\r\n", tagged `tag`, and remembers it so that
    // an echo of it is not taken for a reply.
    void writeCommand(const std::string& command, long tag);

    // One reply, made of the complete lines that a read completed.
    enum class Verdict { None, Ok, Error };
    struct Reply {
        Verdict verdict = Verdict::None;
        std::vector<std::string> infoLines;  // lines with neither "OK" nor "ERROR"
        std::string text;                    // the lines, joined by "\n"
    };
    // Adds the read's bytes to the line buffer and takes out the complete lines.
    Reply takeReply(const Bytes& data);
    // The chat's answer to a judged reply.
    void handleChatReply(const Reply& reply);
    // A read's bytes as text, trimmed, for the diagnostic line.
    static std::string readText(const Bytes& data);
    // Hides the device password in a line meant for the commander.
    std::string masked(const std::string& text) const;
    // The commander is gone or cancelled: stop, as the reports say.
    void cancelTransfer();
    // Ends the attempt or the hang-up: drops the device connection and the
    // queue and posts "phoneIsOnTheHook" (phoneIsDown: the device said so).
    void endAttempt(const std::string& line, bool withObject, bool phoneIsDown = false);
    void closeDeviceSocket();

    std::vector<std::string> currentChatSequence;
    int state_index = 0;
    int state_count = 0;
    std::atomic<int> connectionState{0};
    std::atomic<bool> isDisconnecting{false};
    std::atomic<bool> isConnected{false};
    std::shared_ptr<AsyncSocket> heartbeatSocket;

    // The device password sent last (Drex), so that it is masked.
    std::string secret_;

  private:
    std::string lineBuffer_;
    std::string lastCommand_;
    bool hangUpRunning_ = false;
    bool dialCommandSent_ = false;
};

}  // namespace zintar
