#pragma once
// The web log-on client: a transfer client that keeps only the connection,
// the log-on and the goodbye. It logs on once, with 99 as the connection
// index, so that the service opens its web proxy for the account, and says
// goodbye. The outcome is one notification: "proxyAccessGranted" (the server
// took the log-on) or "proxyAccessDenied" (refused, cancelled, or the
// connection failed). Everything that would move mail is switched off.
//
// Threads: create with std::make_shared; call logon() from any thread. Each
// log-on makes a new serial queue "com.brovik.socketForWeb" and a new socket;
// every callback, report and notification comes from that queue. The client
// holds itself alive while a callback posts, so an observer may let it go
// from inside a notification.
#include <atomic>
#include <memory>
#include <mutex>

#include "transfer/socket_commander.h"

namespace zintar {

inline constexpr const char* kProxyAccessGrantedNotification = "proxyAccessGranted";
inline constexpr const char* kProxyAccessDeniedNotification = "proxyAccessDenied";

// The connection index that the web log-on line carries.
inline constexpr int kWebLogonConnectionIndex = 99;

class socketForWeb : public socketCommander {
  public:
    explicit socketForWeb(std::weak_ptr<socketCommandDelegate> commander);
    ~socketForWeb() override;

    using socketCommander::logon;  // with the user name and password: the chosen server
    void logon(const std::string& host, std::uint16_t port, const std::string& userName,
               const std::string& password) override;
    // "login <user> <password> i<version> 99 0\r\n", in the demonstration mode too.
    std::string makeLogonCommand() const override;
    // Accepted when the first space-separated word of the whole reply, line end
    // included, is exactly "chk"; the numbers behind it are not used.
    bool parseLoginReply(const std::string& text) override;

    // The owner lets the client go: its commander is cleared and it posts
    // nothing more. A goodbye that is due is still finished (the client holds
    // itself until the server answers it, the connection closes or the time
    // runs out); otherwise the connection closes at once.
    void leave();
    void disconnect() override;

    // Nothing of the mail transfer runs here.
    void resetServer() override {}
    void getINIFile() override {}
    void processNetINI(const Bytes&) override {}
    void sendFiles() override {}
    void sendFile(const std::string&) override {}
    void beginSendingFile(const std::string&) override {}
    std::optional<std::string> nextFileToSend() override { return std::nullopt; }
    bool parseSendAck(const std::string&) override { return false; }
    std::int64_t bzFileNumber(const std::string&) override { return -1; }
    void moveMessagesToSentFolder(std::int64_t) override {}
    int csum(const std::string&) override { return -1; }
    std::vector<std::string> filesByModDate() override { return {}; }
    void receiveMail() override {}
    bool parseIncomingHeader(const std::string&) override { return false; }
    void processInboundFile() override {}
    bool divideInboundIntoEMLFiles() override { return false; }
    bool divideFile(const std::string&) override { return false; }
    std::optional<std::vector<inbound::MessageListEntry>> findMessageList(
        const std::string&) override {
        return std::nullopt;
    }
    std::optional<std::string> writeEML(const std::string&, int,
                                        const inbound::MessageListEntry&) override {
        return std::nullopt;
    }

    // Socket callbacks.
    void socketDidConnect(AsyncSocket& s, const std::string& host, std::uint16_t port) override;
    void socketDidWrite(AsyncSocket& s, long tag) override;
    void socketDidRead(AsyncSocket& s, const Bytes& data, long tag) override;
    void socketDidReadPartial(AsyncSocket&, std::size_t, long) override {}
    void socketDidWritePartial(AsyncSocket&, std::size_t, long) override {}
    double socketShouldTimeoutRead(AsyncSocket& s, long tag, double elapsed,
                                   std::size_t bytesDone) override;
    double socketShouldTimeoutWrite(AsyncSocket& s, long tag, double elapsed,
                                    std::size_t bytesDone) override;
    void socketDidDisconnect(AsyncSocket& s, const std::optional<SocketError>& error) override;

    // For tests: the goodbye is due or under way (the client holds itself).
    bool holdsItself() const;

  protected:
    const char* logonName() const override { return "socketCommander (web)"; }
    void endWithoutConnection() override;

  private:
    // Posts the outcome once per log-on, and nothing once the owner let go.
    void postOutcome(const char* name);
    // Disconnects after a refusal or a cancel and posts "proxyAccessDenied".
    void deny();
    // At a completed read or write: the commander is gone or cancelled, so the
    // log-on stops with "proxyAccessDenied".
    bool stopWhenCancelled();
    // The goodbye is over: disconnect and stop holding itself.
    void finish();

    std::atomic<bool> letGo_{false};
    std::atomic<bool> outcomePosted_{false};
    std::atomic<bool> goodbyeDue_{false};
    bool skippedBlankLine_ = false;  // on the queue
    mutable std::mutex holdMutex_;
    std::shared_ptr<socketForWeb> hold_;  // while the goodbye is due
};

}  // namespace zintar
