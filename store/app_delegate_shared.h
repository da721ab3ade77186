#pragma once
// The application hub: owns the store for the life of the program and gives
// every component the account, the mailbox lookup, the Application Support
// paths, the domain, the edition, the firewall flag, the URL import and the
// imports of "Net.Ini" and of received mail. It has no screen of its own: the
// program's delegate (app/) builds on it and adds the launch's screens.
//
// Threads: the store operations belong to the main thread. The account
// accessors, theDomain, appName, firewallIsSet, applicationSupportDirectory,
// createUUIDDirectory and processIncomingIniFile may be called from any thread.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch.h"
#include "platform/notification_center.h"
#include "store/model.h"
#include "store/store.h"

namespace zintar {

// Notification names shared with the screens.
inline constexpr const char* kIncomingMailNotification = "incomingMail";
inline constexpr const char* kEnteringBackgroundNotification = "enteringBackground";
inline constexpr const char* kAccountCreatedNotification = "accountCreated";
inline constexpr const char* kConnectionTypeUpdatedNotification = "connectionTypeUpdated";

// The edition rule: a name containing "ZINTAR" (any case), or no name at all, is the
// service's own edition; any other name, an empty one included, is the Tidehub edition.
bool isZintarEditionName(const std::optional<std::string>& appName);

class AppDelegate_Shared {
  public:
    AppDelegate_Shared();
    virtual ~AppDelegate_Shared();
    AppDelegate_Shared(const AppDelegate_Shared&) = delete;
    AppDelegate_Shared& operator=(const AppDelegate_Shared&) = delete;

    // The application's delegate, as every component reaches it. Set by the program (and
    // by tests); the object must outlive every use.
    static AppDelegate_Shared* shared();
    static void setShared(AppDelegate_Shared* delegate);

    // --- Store ---------------------------------------------------------------
    // The one context; opened on first use. nullptr when no store could be opened.
    Store* managedObjectContext();
    // How the store was opened (after the first managedObjectContext()).
    std::optional<Store::OpenOutcome> storeOpenOutcome() const { return openOutcome_; }
    // A message for the user about the store, given once: the old store was kept aside,
    // or the store is from a newer program and was not opened.
    std::optional<std::string> takeStoreNotice();
    // Saves when there are changes; a failure is only logged.
    void saveContext();
    // Saves unconditionally; false (logged) on failure.
    bool mocSave();

    // Application Support, with "outbound" and "inbound" created when missing.
    std::string applicationSupportDirectory();
    // Application Support + "/" + name, or a fresh upper-case UUID when the name is not a
    // single safe path component. Creates nothing.
    std::string createUUIDDirectory(const std::optional<std::string>& name = std::nullopt);

    // The first account of the store (refreshes activeAccount and the account snapshot).
    Mail mailAccount();
    Mail mailAccountUsingMOC(Store* context);
    // The account's mailbox with that index, or none.
    Mailbox fetchMailboxAtIndex(std::int64_t index);
    Mailbox fetchMailboxAtIndex(std::int64_t index, Store* context);

    // --- Account (any thread: served from a snapshot of the account) ---------
    std::optional<std::string> accountName() const;   // the display name
    std::optional<std::string> accountEmail() const;  // the service user name, no domain
    // Re-reads the account into the snapshot (main thread). Called after every save.
    void refreshAccountSnapshot();

    // The service password, read from the credential store at each call, for the step that
    // uses it (any thread: the store says on the main queue where it is kept, the keyring
    // is asked on the calling thread). Told apart from none kept and from a keyring that
    // could not be read; no account reads as none kept.
    SecretRead readPassword() const;
    // The password when one was read.
    std::optional<std::string> password() const { return readPassword().valueIfFound(); }

    bool hasActiveAccount() const;
    Mail activeAccount();
    void setActiveAccount(const Mail& account);  // none clears it

    std::string theDomain() const;
    void setTheDomain(const std::string& domain);
    std::optional<std::string> appName() const;
    void setAppName(const std::optional<std::string>& name);
    bool isZintarEdition() const { return isZintarEditionName(appName()); }
    bool firewallIsSet() const { return firewallIsSet_.load(); }
    void setFirewallIsSet(bool on) { firewallIsSet_.store(on); }

    // --- Life cycle ----------------------------------------------------------
    struct LaunchResult {
        bool hasAccount = false;
    };
    // The engine's part of the launch, in order: appName from the bundle, the defaults
    // ("NSShowNonLocalizedStrings", the registration defaults, the domain copy), the
    // bundle's "Net.Ini" check, the account lookup ("SMSPhoneType" := "Iridium" in the
    // Tidehub edition when there is no account) and the firewall flag. The screens (the
    // account form, the window) are the program's.
    LaunchResult runLaunchSequence();
    // Observer of "accountCreated": takes the first account as the active one.
    void didChangeAccount();
    // Saves the store and posts "enteringBackground".
    virtual void applicationDidEnterBackground();
    // Saves the store.
    virtual void applicationWillTerminate();

    // Creates an Outbox message from a "zintar:" URL (address?subject=...&body=...).
    bool handleURL(const std::string& url);

    // --- "Net.Ini" -----------------------------------------------------------
    // Parses the bundle's "Net.Ini" when its SHA-1 differs from "netIniChecksum".
    void checkSumTheEmbeddedNetIniFile();
    // Parses "Net.Ini" of Application Support (received from the server). Any thread.
    void processIncomingIniFile();
    // Parses the text into "Net.plist" and refreshes "connectionSettings". Any thread;
    // one parse at a time.
    void processINIFile(const std::string& text);

    // --- Implemented by other modules ----------------------------------------
    // Writes a control message into the outbound folder; true when it was written.
    bool sendControlMessage(const std::string& subject, const std::string& text,
                            const std::string& file);
    bool sendControlMessage(const std::string& subject, const std::string& text, int priority,
                            const std::string& file);
    // Imports the received mail files of "inbound" into the Inbox.
    void processEMLFiles();

    // Expires when the hub goes: work queued for later holds it weakly and drops out.
    std::weak_ptr<const void> lifetime() const { return lifetime_; }

    // Messages deleted for good (an emptied Trash) lose their records a short step at a time
    // on the main queue, between the user's work, until none is left (BulkChange::removeDeleted).
    // Started by the deletion and when the store opens with some left.
    void scheduleRemovingDeleted(double delaySeconds);

    // The work of one background step. The index's leaves room within a frame (15 ms) for its
    // commit and for its last message or piece, which is not cut short; the removal's groups
    // aim at a frame's time.
    static constexpr double kSecondsPerIndexStep = 0.012;
    static constexpr double kSecondsPerRemovalStep = 0.015;

  private:
    void openStore();
    // The search index catches up with a backlog (a store from before the index, a large
    // import) a few messages at a time on the main queue, between the user's work.
    void scheduleSearchIndexing(double delaySeconds);
    std::shared_ptr<const int> lifetime_ = std::make_shared<const int>(0);
    std::unique_ptr<Store> store_;
    TimerToken searchIndexing_;
    TimerToken removingDeleted_;
    std::size_t removalPerStep_ = 0;
    ObserverHandle storeSaved_;  // declared after store_: removed before the store goes
    bool storeTried_ = false;
    std::optional<Store::OpenOutcome> openOutcome_;
    std::optional<std::string> storeNotice_;
    std::optional<RowId> activeAccount_;

    // No password: the keyring is asked only where one is used.
    struct AccountSnapshot {
        std::optional<std::string> name;
        std::optional<std::string> email;
    };
    mutable std::mutex mutex_;  // guards the snapshot, theDomain and appName
    AccountSnapshot account_;
    std::string theDomain_;
    std::optional<std::string> appName_;
    std::atomic<bool> firewallIsSet_{false};
    std::mutex iniMutex_;  // one "Net.Ini" parse at a time
};

}  // namespace zintar
