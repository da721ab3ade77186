#pragma once
// The program's start-up: the launch sequence around the hub (window, first
// screen, account form, observers), the life-cycle saves, and the hand-off of
// "zintar:" URLs from a second process to the running one.
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>

#include "platform/notification_center.h"
#include "store/app_delegate_shared.h"
#include "ui/navigation_controller.h"
#include "ui/view_controller.h"
#include "ui/window.h"

class QLocalServer;

namespace zintar::app {

// The user default that keeps the window's size and place.
inline constexpr const char* kWindowFrameKey = "windowFrame";

// Screens that other modules supply; each has a placeholder until its module lands.
struct StartupScreens {
    // The first screen of the navigation controller (the main menu), titled by the caller.
    std::function<ui::ViewController*()> makeMainMenu;
    // The account form pushed at the first start.
    std::function<ui::ViewController*()> makeAccountForm;
    // Reloads the main menu (account created, connection type or settings changed).
    std::function<void()> reloadMainMenu;
};

class AppStartup : public QObject {
    Q_OBJECT
  public:
    // The hub must outlive this object.
    AppStartup(AppDelegate_Shared& hub, StartupScreens screens = {}, QObject* parent = nullptr);
    ~AppStartup() override;

    // The launch sequence. False when the program must not go on (a store from a newer
    // version): the user is told, and the program quits when the message is closed.
    bool didFinishLaunching();
    // The end of the program: stops observing, clears the name, saves the store.
    void applicationWillTerminate();

    ui::Window* window() const { return window_.get(); }
    ui::NavigationController* navigationController() const { return nav_; }
    ui::ViewController* accountForm() const { return accountForm_; }
    int mainMenuReloads() const { return reloads_; }

  private:
    void didChangeAccount();
    void updateTable();
    void applicationStateChanged(Qt::ApplicationState state);
    // A shown window is active, even without the keyboard focus; only a
    // minimised or hidden window (or a platform that hides the program) is in
    // the background.
    void updateApplicationState();
    bool eventFilter(QObject* watched, QEvent* event) override;

    AppDelegate_Shared& hub_;
    StartupScreens screens_;
    std::unique_ptr<ui::Window> window_;
    QPointer<ui::NavigationController> nav_;
    QPointer<ui::ViewController> accountForm_;
    ObserverHandle accountCreated_, storeSaved_, connectionType_, prefs_;
    bool terminated_ = false;
    int reloads_ = 0;
    Qt::ApplicationState platformState_ = Qt::ApplicationActive;
};

// The local endpoint of one data folder's running instance.
QString instanceServerName();

// Second process: hands the URL to the running instance. Returns the exit status
// (0 when the instance took the URL), or -1 when no instance answers.
int handOffToRunningInstance(const QString& url);

// First process: listens for URLs from later processes and passes each to handleURL.
class UrlReceiver : public QObject {
    Q_OBJECT
  public:
    explicit UrlReceiver(AppDelegate_Shared& hub, QObject* parent = nullptr);
    bool listen();

  private:
    AppDelegate_Shared& hub_;
    QLocalServer* server_ = nullptr;
};

// SIGTERM and SIGINT quit the event loop, so the store is saved on the way out.
void installTerminationHandler();

}  // namespace zintar::app

namespace zintar {
// Puts the account form into the program's start-up (the first-start push). Call it
// after the main menu is in `screens`: the form reloads the menu through its hook.
void addAccountForm(app::StartupScreens& screens, AppDelegate_Shared& hub);
}  // namespace zintar
