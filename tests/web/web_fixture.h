#pragma once
// Web mode against the mail service peer over loopback: a hub with an account
// ("jroe"/"secret" at "example.net"), the service with that account, a plain
// network connection to it, the service's proxy hosts in "Net.plist", a system
// proxy set to one of them, a browser that records what it is asked to open,
// and a view that records what the engine shows.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "link/fake_dialer.h"
#include "peers/mail_service.h"
#include "platform/bundle.h"
#include "platform/dispatch.h"
#include "platform/proxy_settings.h"
#include "platform/url_opener.h"
#include "platform/user_defaults.h"
#include "tests/support/browser_recorder.h"
#include "tests/support/log_lines.h"
#include "tests/transfer/mail_session_fixture.h"
#include "tests/transfer/outbound_test_support.h"
#include "web/proxy_check.h"
#include "web/socket_for_web.h"
#include "web/web_commander.h"

namespace zintar::test {

// The system's HTTP proxy in tests; counts the look-ups.
class SystemProxy {
  public:
    SystemProxy() {
        setHttpProxyLookup([this](const std::string& url) {
            std::lock_guard lk(mutex_);
            ++lookups_;
            lastURL_ = url;
            return settings_;
        });
    }
    ~SystemProxy() { setHttpProxyLookup({}); }
    void set(HttpProxySettings s) {
        std::lock_guard lk(mutex_);
        settings_ = std::move(s);
    }
    int lookups() const {
        std::lock_guard lk(mutex_);
        return lookups_;
    }
    std::string lastURL() const {
        std::lock_guard lk(mutex_);
        return lastURL_;
    }

  private:
    mutable std::mutex mutex_;
    HttpProxySettings settings_{true, "proxy.example.com", 3120};
    int lookups_ = 0;
    std::string lastURL_;
};

class RecordingWebView : public WebCommanderView {
  public:
    void statusTextViewChanged(const std::string& text) override { shown = text; }
    void setConnectEnabled(bool enabled) override { connectEnabled = enabled; }
    void showSwitchingAlert() override { ++alerts; }
    void dismissSwitchingAlert() override { ++alertsDismissed; }
    void showBrowserFailedAlert(bool up) override { browserAlerts.push_back(up); }
    void showLinkUp(bool up) override { linkUp = up; }
    void dismissMe() override { ++dismissals; }
    void closePopover() override { ++popoversClosed; }
    bool isPad() const override { return pad; }

    std::string shown;
    bool connectEnabled = true;
    int alerts = 0;
    int alertsDismissed = 0;
    std::vector<bool> browserAlerts;  // one per alert: whether it offered to hang up
    bool linkUp = false;
    int dismissals = 0;
    int popoversClosed = 0;
    bool pad = false;
};

// "TORVA" of the service's "Net.plist" in Application Support.
inline void writeProxyHosts(AppDelegate_Shared& app, const Dict& torva) {
    Dict plist{{"version", Value("2.0")}, {"TORVA", Value(torva)}};
    ASSERT_TRUE(writePlistFile(app.applicationSupportDirectory() + "/Net.plist", Value(plist)));
}

inline const Dict& serviceProxyHosts() {
    static const Dict hosts{{"proxy1", Value("proxy.example.com")},
                            {"proxy2", Value("192.0.2.20")}};
    return hosts;
}

// The log's lines without their time stamps.
inline std::vector<std::string> logLinesOf(const std::string& text) {
    return logLinesWithoutTimes(text);
}

class WebModeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        startServiceForSession(hub, service);
        if (HasFatalFailure()) return;
        writeProxyHosts(hub.app, serviceProxyHosts());
        useConnection("network", 0);
        UserDefaults::standard().setString(kWebStartPageKey, "http://start.example.com/");
    }

    void TearDown() override {
        engine.reset();
        drainMainQueue();
        setTimeScale(1.0);
    }

    void useConnection(const std::string& ipproto, int index, int port = 4242,
                       const Dict& extra = {}) {
        useTestConnection(ipproto, index, port, extra);
    }

    // Dialers of the engine are fake ones following `script` (recorded in `made`).
    WebCommander::Dependencies fakeDialers(FakeDialer::Script script = {}) {
        WebCommander::Dependencies deps;
        deps.makeDialer = fakeDialerMaker(made, script);
        return deps;
    }

    // The engine as the screen makes it: created, its view set, viewDidLoad.
    void open(WebCommander::Dependencies deps = {}) {
        engine = WebCommander::create(hub.app, std::move(deps));
        engine->setView(&view);
        engine->viewDidLoad();
        drainMainQueue();
    }

    bool waitFor(const std::function<bool()>& pred, double seconds = 20) {
        return runMainLoopUntil(pred, seconds);
    }
    // Until the engine is back to idle with Connect enabled, or access was granted.
    bool waitSettled(double seconds = 20) {
        bool ok = waitFor(
            [&] {
                return engine->state() == WebCommander::kAccessGranted ||
                       (engine->state() == WebCommander::kIdle && view.connectEnabled);
            },
            seconds);
        runMainLoopFor(0.05);
        return ok;
    }

    std::vector<std::string> logLines() const { return logLinesOf(engine->statusText()); }
    int countLine(const std::string& line) const {
        int n = 0;
        for (const auto& l : logLines()) n += l == line;
        return n;
    }
    bool hasLine(const std::string& line) const { return countLine(line) > 0; }

    // Until the service has no open connection (the client's goodbye is over).
    bool waitServiceIdle() {
        return service->waitUntil([&] { return service->openConnections() == 0; });
    }
    // What the service received on its connections, in order.
    std::string received() const {
        std::string all;
        for (const auto& t : service->transcripts()) all += t.received;
        return all;
    }
    std::string webLogonLine() const {
        return "login jroe secret i" + Bundle::main().shortVersion() + " 99 0\r\n";
    }

    OutboundHub hub;
    std::unique_ptr<peers::MailService> service;
    SystemProxy proxy;
    BrowserRecorder browser;
    RecordingWebView view;
    std::shared_ptr<WebCommander> engine;
    MadeDialers made;
};

}  // namespace zintar::test
