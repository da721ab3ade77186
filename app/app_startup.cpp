/*
 * Runs the program from launch to exit around one hub. didFinishLaunching builds the window and
 * the menu, runs the hub's launch sequence, and only then adds the account form, recovery and
 * observers; later notifications and Qt state changes drive menu reloads and the switch between
 * active and background. A second process reaches the running one through a local socket:
 * handOffToRunningInstance sends one line and UrlReceiver answers it. Signals end the event loop
 * like any other quit, and applicationWillTerminate then does its work once.
 */
#include "app/app_startup.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QGuiApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSocketNotifier>
#include <csignal>

#include "app/tidehub_context.h"
#include "link/connection_settings.h"
#include "platform/app_state.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"
#include "store/mail_url.h"
#include "transfer/startup_recovery.h"
#include "ui/alert_view.h"
#include "ui/navigation_controller.h"
#include "ui/placeholder_screen.h"
#include "ui/view_controller.h"
#include "ui/window.h"

namespace zintar::app {

AppStartup::AppStartup(AppDelegate_Shared& hub, StartupScreens screens, QObject* parent)
    : QObject(parent), hub_(hub), screens_(std::move(screens)) {}

// The window is a member and is destroyed after this body, so the filter comes off first;
// otherwise events of the dying window would reach an object already being torn down.
AppStartup::~AppStartup() {
    if (window_) window_->removeEventFilter(this);
}

bool AppStartup::didFinishLaunching() {
    window_ = std::make_unique<ui::Window>();
    // Where the user left the window last time.
    window_->setFrameAutosaveName(QString::fromLatin1(kWindowFrameKey));
    ui::ViewController* menu =
        screens_.makeMainMenu ? screens_.makeMainMenu() : new ui::PlaceholderScreen(QString());
    menu->setObjectName("mainMenu");
    nav_ = new ui::NavigationController(menu);

    const AppDelegate_Shared::LaunchResult launch = hub_.runLaunchSequence();
    // The Tidehub dialer reads the edition and the firewall flag from the hub.
    installTidehubAppContext(hub_);
    // The dialers read the device password from the credential store only.
    moveDevicePasswordToCredentialStore();
    menu->setTitle(QString::fromStdString(hub_.appName().value_or("")));

    if (hub_.storeOpenOutcome() == Store::OpenOutcome::TooNew ||
        hub_.storeOpenOutcome() == Store::OpenOutcome::Failed) {
        // Nothing may touch a store this program does not understand: say so and stop.
        window_->setRootViewController(nav_);
        window_->makeKeyAndVisible();
        auto* alert = new ui::AlertView(QStringLiteral("Mail store"),
                                        QString::fromStdString(hub_.takeStoreNotice().value_or("")),
                                        QStringLiteral("Ok"), {});
        // The caller enters the event loop even after false, and this is the way out of it. The
        // aboutToQuit connection is not made on this path, so the termination work is left to
        // main's own call after exec.
        connect(alert, &ui::AlertView::didDismissWithButtonIndex, qApp, &QCoreApplication::quit);
        alert->show();
        return false;
    }

    if (!launch.hasAccount) {
        ui::ViewController* form = screens_.makeAccountForm ? screens_.makeAccountForm()
                                                            : new ui::PlaceholderScreen("Account");
        form->setObjectName("accountConfigView");
        accountForm_ = form;
        // Any sender: a second "accountCreated" only repeats an idempotent look-up.
        accountCreated_ = NotificationCenter::defaultCenter().addObserver(
            kAccountCreatedNotification, nullptr,
            [this](const Notification&) { mainQueue().sync([this] { didChangeAccount(); }); });
        // Weak pointers, because the form or the navigation controller may be gone when the
        // delayed push runs.
        QPointer<ui::ViewController> pending = form;
        QPointer<ui::NavigationController> nav = nav_;
        mainQueue().after(0.1, [pending, nav] {
            if (pending && nav) nav->pushViewController(pending, true);
        });
    }

    hub_.setFirewallIsSet(false);
    // What a program that stopped without warning left is settled, and received mail that
    // waits is imported, before the user works with the store.
    recoverAtStartup(hub_);

    // The store has one connection: a save elsewhere has nothing to merge.
    storeSaved_ = NotificationCenter::defaultCenter().addObserver(
        kManagedObjectContextDidSaveNotification, nullptr, [](const Notification&) {});
    connectionType_ = NotificationCenter::defaultCenter().addObserver(
        kConnectionTypeUpdatedNotification, nullptr, [this](const Notification&) {
            mainQueue().async([p = QPointer<AppStartup>(this)] {
                if (p) p->updateTable();
            });
        });
    prefs_ = NotificationCenter::defaultCenter().addObserver(
        kUserDefaultsDidChangeNotification, nullptr, [this](const Notification&) {
            mainQueue().async([p = QPointer<AppStartup>(this)] {
                if (p) p->updateTable();
            });
        });
    connect(qApp, &QGuiApplication::applicationStateChanged, this,
            &AppStartup::applicationStateChanged);
    // However the program ends (Ctrl+Q, the window closed, a signal), the store is saved.
    connect(qApp, &QCoreApplication::aboutToQuit, this, &AppStartup::applicationWillTerminate);

    window_->setRootViewController(nav_);
    window_->installEventFilter(this);
    window_->makeKeyAndVisible();
    // The event filter only queues its update, so this call sets the state without waiting for the
    // event loop.
    updateApplicationState();

    if (auto notice = hub_.takeStoreNotice()) {
        auto* alert = new ui::AlertView(QStringLiteral("Mail store"),
                                        QString::fromStdString(*notice), QStringLiteral("Ok"), {});
        alert->show();
    }
    return true;
}

// The hub goes first, because the reloaded menu reads its rows and footer from it.
void AppStartup::didChangeAccount() {
    hub_.didChangeAccount();
    updateTable();
}

void AppStartup::updateTable() {
    ++reloads_;
    if (screens_.reloadMainMenu) screens_.reloadMainMenu();
}

void AppStartup::applicationStateChanged(Qt::ApplicationState state) {
    // Qt reports "inactive" whenever another program has the keyboard focus;
    // that says nothing about whether the user can see the session.
    platformState_ = state;
    updateApplicationState();
}

// The hub hears of the background only on the change into it. Minimising makes shown false, sets
// Background and calls the hub; a Hide event after that finds Background already set and does
// nothing, until the window is shown again and the state returns to Active.
void AppStartup::updateApplicationState() {
    const bool hiddenByPlatform =
        platformState_ == Qt::ApplicationHidden || platformState_ == Qt::ApplicationSuspended;
    const bool shown = window_ && window_->isVisible() && !window_->isMinimized();
    if (shown && !hiddenByPlatform) {
        setApplicationState(ApplicationState::Active);
    } else if (applicationState() != ApplicationState::Background) {
        setApplicationState(ApplicationState::Background);
        hub_.applicationDidEnterBackground();
    }
}

bool AppStartup::eventFilter(QObject* watched, QEvent* event) {
    if (window_ && watched == window_.get()) {
        switch (event->type()) {
            case QEvent::WindowStateChange:
            case QEvent::Show:
            case QEvent::Hide:
                // After Qt has applied the change.
                QMetaObject::invokeMethod(this, &AppStartup::updateApplicationState,
                                          Qt::QueuedConnection);
                break;
            default:
                break;
        }
    }
    return QObject::eventFilter(watched, event);
}

void AppStartup::applicationWillTerminate() {
    // Reached from aboutToQuit and again from main after the event loop; the flag makes the second
    // call do nothing.
    if (terminated_) return;
    terminated_ = true;
    // Observers go first, so nothing that follows can start a menu reload through them.
    accountCreated_.reset();
    storeSaved_.reset();
    connectionType_.reset();
    prefs_.reset();
    hub_.setAppName(std::nullopt);
    hub_.applicationWillTerminate();
    UserDefaults::standard().synchronize();
}

// --- URL hand-off ------------------------------------------------------------------------

QString instanceServerName() {
    // One instance per data folder (and user): the name is derived from the folder.
    QByteArray dir = QByteArray::fromStdString(paths::applicationSupportDirectory());
    // SHA-1 gives 40 hex digits and 16 are kept, so a folder path of whatever length yields a
    // short name. For user 1000 the result is "zintar-1000-" and those 16 digits.
    QByteArray hash = QCryptographicHash::hash(dir, QCryptographicHash::Sha1).toHex().left(16);
    return QStringLiteral("zintar-%1-%2").arg(::getuid()).arg(QString::fromLatin1(hash));
}

// Only -1 lets main go on to start the program; once connected, a failure returns 1, so no second
// instance starts beside one that answered. An empty URL is sent as a bare line break and answered
// with OK: a plain second start ends with 0.
int handOffToRunningInstance(const QString& url) {
    QLocalSocket socket;
    socket.connectToServer(instanceServerName());
    if (!socket.waitForConnected(2000)) return -1;
    QByteArray line = url.toUtf8();
    // The line break ends the message, so one inside the URL would cut it short.
    if (line.size() > static_cast<qsizetype>(kMaxMailURLLength) || line.contains('\n')) {
        log::line("the URL is too long or holds a line break; not handed on");
        return 1;
    }
    socket.write(line + '\n');
    if (!socket.waitForBytesWritten(5000)) return 1;
    // The answer may come in pieces. Waiting stops at its line break, when the connection drops,
    // or after 30 seconds without data; an empty reply counts as a refusal.
    QByteArray reply;
    while (!reply.contains('\n') && socket.waitForReadyRead(30000)) reply += socket.readAll();
    return reply.startsWith("OK") ? 0 : 1;
}

UrlReceiver::UrlReceiver(AppDelegate_Shared& hub, QObject* parent) : QObject(parent), hub_(hub) {}

bool UrlReceiver::listen() {
    server_ = new QLocalServer(this);
    // Qt applies the access option when the server starts to listen, so it must be set before
    // that.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    const QString name = instanceServerName();
    if (!server_->listen(name)) {
        // A name left by a program that ended without closing it.
        QLocalServer::removeServer(name);
        if (!server_->listen(name)) {
            log::f("cannot listen for URLs: {}", server_->errorString().toStdString());
            return false;
        }
    }
    connect(server_, &QLocalServer::newConnection, this, [this] {
        // One signal may stand for several waiting connections, so the queue is emptied.
        while (QLocalSocket* s = server_->nextPendingConnection()) {
            // Each connection gets its own buffer, kept alive by the handler that captures it. A
            // URL split over two reads stays here until the line break arrives.
            auto buffer = std::make_shared<QByteArray>();
            connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
            connect(s, &QLocalSocket::readyRead, this, [this, s, buffer] {
                *buffer += s->readAll();
                const qsizetype nl = buffer->indexOf('\n');
                if (nl < 0) {
                    // More bytes than the longest URL and still no line break: this cannot become
                    // a valid line, and refusing it bounds the buffer.
                    if (buffer->size() > static_cast<qsizetype>(kMaxMailURLLength)) {
                        s->write("NO\n");
                        s->disconnectFromServer();
                    }
                    return;
                }
                const QByteArray url = buffer->left(nl);
                buffer->clear();
                bool ok = true;
                // An empty line comes from a second start without a URL and needs no action.
                // Otherwise the answer waits for handleURL, while the sender waits up to 30
                // seconds.
                if (!url.isEmpty()) ok = hub_.handleURL(url.toStdString());
                s->write(ok ? "OK\n" : "NO\n");
                s->flush();
                s->disconnectFromServer();
            });
        }
    });
    return true;
}

// --- Termination -------------------------------------------------------------------------

namespace {
// The handler writes to [1] and the notifier reads from [0]; both are -1 until the pair is made.
int gSignalFds[2] = {-1, -1};
// A signal handler may call only async-signal-safe functions, so it writes one byte and leaves the
// Qt work to the notifier in the event loop.
void onSignal(int) {
    char c = 1;
    ssize_t n = ::write(gSignalFds[1], &c, 1);
    (void)n;
}
}  // namespace

// Needs qApp, which owns the notifier. The pair exists before the handlers are set, so a signal
// never meets an unset descriptor; if it cannot be made, the signals keep their earlier action.
void installTerminationHandler() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gSignalFds) != 0) return;
    auto* notifier = new QSocketNotifier(gSignalFds[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [] {
        char c;
        ssize_t n = ::read(gSignalFds[0], &c, 1);
        (void)n;
        QCoreApplication::quit();
    });
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

}  // namespace zintar::app
