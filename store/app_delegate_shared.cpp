/*
 * Owns the mail store and the state drawn from it: the active account, a snapshot of its name and
 * address, the launch settings, and messages made from mail URLs. managedObjectContext() opens the
 * store on first use; from then on a save refreshes the snapshot and schedules search indexing,
 * which like the removal of deleted messages runs in short steps on the main queue. mutex_ guards
 * the snapshot, the domain and the program name, while iniMutex_ keeps Net.Ini parses apart.
 * runLaunchSequence() registers the default settings before the steps that read them.
 */
#include "store/app_delegate_shared.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "platform/bundle.h"
#include "platform/log.h"
#include "platform/notification_center.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"
#include "store/bulk_change.h"
#include "store/mail_url.h"
#include "store/net_ini.h"
#include "store/social_credentials.h"
#include "store/utf8.h"
#include "store/uuid.h"

namespace fs = std::filesystem;

namespace zintar {

namespace {
AppDelegate_Shared* gShared = nullptr;

std::string upper(std::string s) {
    // The cast to unsigned char is needed: toupper() is undefined for a negative char, which a
    // UTF-8 byte can be.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}
}  // namespace

// A program without a name counts as this edition. Case does not matter and the word may stand
// anywhere, so "My Zintar" matches.
bool isZintarEditionName(const std::optional<std::string>& appName) {
    if (!appName) return true;
    return upper(*appName).find("ZINTAR") != std::string::npos;
}

AppDelegate_Shared::AppDelegate_Shared() = default;
AppDelegate_Shared::~AppDelegate_Shared() {
    // The scheduled steps capture this, so they are cancelled before the members go.
    searchIndexing_.cancel();
    removingDeleted_.cancel();
    // A later delegate may have taken the shared place already; then it is left alone.
    if (gShared == this) gShared = nullptr;
}

AppDelegate_Shared* AppDelegate_Shared::shared() {
    return gShared;
}
void AppDelegate_Shared::setShared(AppDelegate_Shared* delegate) {
    gShared = delegate;
}

// --- Store -------------------------------------------------------------------------

void AppDelegate_Shared::openStore() {
    // Set before the attempt, so a store that failed to open is not tried again by each later
    // managedObjectContext() call.
    storeTried_ = true;
    std::string path = applicationSupportDirectory() + "/" + kStoreFileName;
    auto result = Store::open(path);
    openOutcome_ = result.outcome;
    store_ = std::move(result.store);
    if (store_) {
        // Whoever saves, the account snapshot that worker threads read follows.
        storeSaved_ = NotificationCenter::defaultCenter().addObserver(
            kManagedObjectContextDidSaveNotification, store_.get(), [this](const Notification&) {
                refreshAccountSnapshot();
                scheduleSearchIndexing(0);
            });
        // Work left in the store from an earlier run starts now, without waiting for the first
        // save.
        scheduleSearchIndexing(0);
        scheduleRemovingDeleted(0);
    }
    // Only the store was moved out of the result; its outcome, path and error text are still valid
    // here. Outcomes not named below leave no notice for the user.
    switch (result.outcome) {
        case Store::OpenOutcome::Recreated:
            storeNotice_ = "The mail store could not be read. It was kept as \"" +
                           fs::path(result.movedAsidePath).filename().string() +
                           "\" in the program's data folder, and a new, empty store was started.";
            break;
        case Store::OpenOutcome::TooNew:
            storeNotice_ =
                "The mail store was written by a newer version of this program and was not "
                "opened. Please use the newer version.";
            break;
        case Store::OpenOutcome::Failed:
            storeNotice_ = "The mail store could not be opened: " + result.error;
            break;
        default:
            break;
    }
}

void AppDelegate_Shared::scheduleSearchIndexing(double delaySeconds) {
    // A step stays within about a frame's time, whatever the messages' sizes.
    constexpr std::int64_t kMessagesPerStep = 64;
    // A step already pending is kept with its delay, so there is one chain of steps at a time.
    // Clearing the index counts as work even with a backlog of 0. The chain ends here when neither
    // is left.
    if (searchIndexing_ || !store_ || !store_->searchIndexUsable() ||
        (store_->searchIndexBacklog() == 0 && !store_->searchIndexClearing()))
        return;
    searchIndexing_ = mainQueue().after(delaySeconds, [this] {
        // The handle is emptied first; otherwise the rescheduling at the end would take this step
        // for a pending one and stop the chain.
        searchIndexing_ = {};
        if (!store_) return;
        // With unsaved changes waiting, the next save takes the index's work along.
        const bool waiting = store_->hasChanges();
        // The backlog before the step is what progress is measured by: from 100 down to 36 the
        // next step follows at once, while a result still at 100 means a pause of one second,
        // unless the index is being cleared.
        const std::int64_t before = store_->searchIndexBacklog();
        // A step that failed is tried again after a pause, not at once.
        const bool stuck =
            store_->indexForSearch(kMessagesPerStep, kSecondsPerIndexStep) >= before &&
            !store_->searchIndexClearing();
        scheduleSearchIndexing(waiting || stuck ? 1.0 : 0);
    });
}

void AppDelegate_Shared::scheduleRemovingDeleted(double delaySeconds) {
    if (removingDeleted_ || !store_ || BulkChange::deletedAwaitingRemoval(*store_) == 0) return;
    // The step size lives in a member, so the first value is set once and later steps go on with
    // what the member holds.
    if (removalPerStep_ == 0) removalPerStep_ = BulkChange::kFirstRemoval;
    removingDeleted_ = mainQueue().after(delaySeconds, [this] {
        removingDeleted_ = {};
        if (!store_) return;
        // Unsaved changes of the user's are not committed by a step of ours: it waits for
        // their save. A step that failed is tried again after a pause, not at once.
        if (store_->hasChanges()) return scheduleRemovingDeleted(1.0);
        // The result steers the chain: 0 ends it, a positive count goes on at once, a negative one
        // stands for a failed step and waits a second.
        const std::int64_t left =
            BulkChange::removeDeleted(*store_, removalPerStep_, kSecondsPerRemovalStep);
        if (left != 0) scheduleRemovingDeleted(left < 0 ? 1.0 : 0);
    });
}

// Opens the store on the first call. The result is null when the opening left no store, so callers
// must test it.
Store* AppDelegate_Shared::managedObjectContext() {
    if (!storeTried_) openStore();
    return store_.get();
}

std::optional<std::string> AppDelegate_Shared::takeStoreNotice() {
    auto n = std::move(storeNotice_);
    // A moved-from optional still counts as filled, so without the reset a second call would hand
    // out an empty notice.
    storeNotice_.reset();
    return n;
}

void AppDelegate_Shared::saveContext() {
    // Uses the member directly: saving at the end of the program must not open a store that was
    // not needed before.
    Store* s = store_.get();
    if (!s || !s->hasChanges()) return;
    std::string error;
    if (!s->save(&error)) {
        log::f("Unresolved error {}, {}", error, s->path());
        return;
    }
    refreshAccountSnapshot();
}

bool AppDelegate_Shared::mocSave() {
    // Unlike saveContext(), this opens the store if need be, calls save even without pending
    // changes, and tells the caller whether it worked.
    Store* s = managedObjectContext();
    std::string error = "no store";
    if (!s || !s->save(&error)) {
        log::f("moc failed to save, error {}", error);
        return false;
    }
    refreshAccountSnapshot();
    return true;
}

std::string AppDelegate_Shared::applicationSupportDirectory() {
    std::string dir = paths::applicationSupportDirectory();
    // A failure is logged and the path is returned all the same; the caller meets the error when
    // it uses the folder.
    if (!paths::ensureDirectory(dir)) {
        log::line("failed to create the Application Support Directory.");
    }
    paths::ensureDirectory(dir + "/outbound");
    paths::ensureDirectory(dir + "/inbound");
    return dir;
}

namespace {
// A name from outside becomes a folder name only as one harmless path component that is
// not one of Application Support's own entries.
bool isSafeFolderName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
    for (unsigned char c : name) {
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
    }
    // Compared in lower case, because on a case-insensitive file system "Outbound" and "outbound"
    // are the same folder.
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // "contacts": the address book's folder (store/vcard.cpp) is no message's.
    static const char* reserved[] = {"outbound", "inbound", "parts", "zintar.log", "contacts"};
    for (const char* r : reserved) {
        if (lower == r) return false;
    }
    // rfind() with position 0 looks at the start alone, so this and the next two tests are prefix
    // tests: "Net.plist" is refused, "network" passes.
    if (lower.rfind("zintar.sqlite", 0) == 0)
        return false;  // the store, its -wal, -shm, moved copies
    if (lower.rfind("net.", 0) == 0 || lower.rfind("net_", 0) == 0) return false;
    if (lower.rfind(".", 0) == 0) return false;  // hidden and temporary files
    return true;
}
}  // namespace

std::string AppDelegate_Shared::createUUIDDirectory(const std::optional<std::string>& name) {
    // A missing or refused name is replaced by a new UUID instead of being reported. The result is
    // a path; the folder of that name is not made here.
    std::string component = name && isSafeFolderName(*name) ? *name : makeUUIDString();
    return applicationSupportDirectory() + "/" + component;
}

Mail AppDelegate_Shared::mailAccount() {
    return mailAccountUsingMOC(managedObjectContext());
}

// The first mail row is the account. Looking it up also makes it the active account, or clears
// that when there is no context or no row, and refreshes the snapshot, which is read from store_
// whichever context was passed.
Mail AppDelegate_Shared::mailAccountUsingMOC(Store* context) {
    Mail account;
    if (context) {
        auto all = context->fetchMails();
        if (!all.empty()) account = all.front();
    }
    if (account) {
        activeAccount_ = account.rowId();
    } else {
        activeAccount_.reset();
    }
    refreshAccountSnapshot();
    return account;
}

Mailbox AppDelegate_Shared::fetchMailboxAtIndex(std::int64_t index) {
    return fetchMailboxAtIndex(index, managedObjectContext());
}

Mailbox AppDelegate_Shared::fetchMailboxAtIndex(std::int64_t index, Store* context) {
    Mail account = mailAccountUsingMOC(context);
    if (!account) return {};
    for (const auto& box : account.mailboxesSortedByIndex()) {
        // Matches the stored index, not the position in the list, so gaps in the numbering do no
        // harm. Without a match the result is an empty Mailbox.
        if (box.index() == index) return box;
    }
    return {};
}

// --- Account -------------------------------------------------------------------------

void AppDelegate_Shared::refreshAccountSnapshot() {
    // Built from the store before the lock is taken, so readers on other threads wait for a move
    // and not for a fetch. Without a store or an account, the empty snapshot replaces the old one.
    AccountSnapshot snap;
    Store* s = store_.get();
    if (s) {
        auto all = s->fetchMails();
        if (!all.empty()) {
            Mail account = all.front();
            snap.name = account.name();
            if (auto server = account.zintarAccount()) snap.email = server.accountName();
        }
    }
    std::lock_guard lk(mutex_);
    account_ = std::move(snap);
}

std::optional<std::string> AppDelegate_Shared::accountName() const {
    std::lock_guard lk(mutex_);
    return account_.name;
}
std::optional<std::string> AppDelegate_Shared::accountEmail() const {
    std::lock_guard lk(mutex_);
    return account_.email;
}
SecretRead AppDelegate_Shared::readPassword() const {
    PasswordSource source;
    // The store is read on the main queue, but the secret itself is fetched below on the caller's
    // thread, so a slow credential read does not hold up the main queue. The source stays at its
    // default when there is no store, account or server.
    mainQueue().sync([&] {
        Store* s = store_.get();
        if (!s) return;
        auto all = s->fetchMails();
        if (all.empty()) return;
        if (auto server = all.front().zintarAccount()) source = server.passwordSource();
    });
    return source.read();
}

bool AppDelegate_Shared::hasActiveAccount() const {
    return activeAccount_.has_value();
}
Mail AppDelegate_Shared::activeAccount() {
    // Does not open the store: before its first use the result is an empty Mail.
    if (!activeAccount_ || !store_) return {};
    return Mail(store_.get(), *activeAccount_);
}
void AppDelegate_Shared::setActiveAccount(const Mail& account) {
    if (account) {
        activeAccount_ = account.rowId();
    } else {
        activeAccount_.reset();
    }
}

std::string AppDelegate_Shared::theDomain() const {
    std::lock_guard lk(mutex_);
    return theDomain_;
}
void AppDelegate_Shared::setTheDomain(const std::string& domain) {
    std::lock_guard lk(mutex_);
    theDomain_ = domain;
}
std::optional<std::string> AppDelegate_Shared::appName() const {
    std::lock_guard lk(mutex_);
    return appName_;
}
void AppDelegate_Shared::setAppName(const std::optional<std::string>& name) {
    std::lock_guard lk(mutex_);
    appName_ = name;
}

// --- Life cycle -----------------------------------------------------------------------

AppDelegate_Shared::LaunchResult AppDelegate_Shared::runLaunchSequence() {
    auto& defaults = UserDefaults::standard();
    Value name = Bundle::main().infoValue("CFBundleName");
    // A missing name, or one that is not a string, becomes nullopt and not an empty string, which
    // isZintarEditionName() would judge differently.
    setAppName(name.isString() ? std::optional<std::string>(*name.string()) : std::nullopt);
    defaults.setBool("NSShowNonLocalizedStrings", true);

    std::string registration = Bundle::main().pathForResource("registration", "plist");
    // This text is what gets logged when the bundle has no such file and nothing is read.
    std::string error = "no such resource";
    std::optional<Value> reg;
    if (!registration.empty()) reg = readPlistFile(registration, &error);
    if (reg && reg->isDict()) {
        defaults.registerDefaults(*reg->dict());
    } else {
        log::f("cannot read the registration defaults: {}", error);
    }

    // USERDOMAIN is seeded from "domain" while it has no value. From then on it leads and is
    // copied back over "domain", so both hold the same text after launch.
    if (defaults.objectForKey("USERDOMAIN").isNull()) {
        defaults.setString("USERDOMAIN", defaults.stringForKey("domain"));
        defaults.synchronize();
    }
    const std::string domain = defaults.stringForKey("USERDOMAIN");
    defaults.setString("domain", domain);
    setTheDomain(domain);

    // A Twitter sign-in kept by an earlier version in the defaults goes to the
    // credential store before anything reads it.
    moveLegacyTwitterTokens();

    checkSumTheEmbeddedNetIniFile();

    LaunchResult result;
    // This opens the store if nothing has done so yet, and sets the active account and the
    // snapshot.
    result.hasAccount = static_cast<bool>(mailAccount());
    // The phone type is preset for a named program of the other edition that has no account yet;
    // with an account, the setting is left as it is.
    if (!result.hasAccount && appName() && !isZintarEdition()) {
        defaults.setString("SMSPhoneType", "Iridium");
    }
    setFirewallIsSet(false);
    return result;
}

void AppDelegate_Shared::didChangeAccount() {
    // To be called after accounts were added or removed: the first remaining row becomes active,
    // and with none left the active account is cleared.
    Store* s = managedObjectContext();
    Mail first;
    if (s) {
        auto all = s->fetchMails();
        if (!all.empty()) first = all.front();
    }
    setActiveAccount(first);
    refreshAccountSnapshot();
}

void AppDelegate_Shared::applicationDidEnterBackground() {
    // Saved before the notification, so observers run after the attempt to store pending changes.
    saveContext();
    NotificationCenter::defaultCenter().post(kEnteringBackgroundNotification);
}

void AppDelegate_Shared::applicationWillTerminate() {
    saveContext();
}

bool AppDelegate_Shared::handleURL(const std::string& url) {
    Store* context = managedObjectContext();
    // The account, the URL and the Outbox are checked before the first insert, so a refusal leaves
    // no half-built message in the store.
    Mail account = mailAccountUsingMOC(context);
    if (!account) {
        log::line("send email: no account yet, the URL is refused");
        return false;
    }
    std::string error;
    auto parsed = parseMailURL(url, &error);
    if (!parsed) {
        log::f("send email: URL of {} bytes refused: {}", url.size(), error);
        return false;
    }
    std::string joined;
    // Two addresses "a" and "b" are logged as "a,b". Subject and body are logged by size, so their
    // text stays out of the log.
    for (const auto& a : parsed->addresses) joined += (joined.empty() ? "" : ",") + a;
    log::f("send email, address is {}, subject of {} bytes, body of {} bytes", joined,
           parsed->subject.size(), parsed->body.size());
    Mailbox outbox = fetchMailboxAtIndex(MailboxIndex::kOutbox, context);
    if (!outbox) {
        log::line("send email: the account has no Outbox, the URL is refused");
        return false;
    }

    Message_zintar message = context->insertMessage();
    message.setStatus(MessageStatus::kOutbox);
    fromAddress from = context->insertFromAddress();
    // Name and address come from the snapshot, which the account lookup above has just refreshed;
    // a missing value becomes empty text.
    from.setName(accountName().value_or(""));
    from.setEmailAddress(accountEmail().value_or(""));
    message.setFromAddressee(from);
    message.setMailbox(outbox);
    // Taken once, so the sent and received dates are equal.
    const Date now = Date::now();
    message.setDateSent(now);
    message.setDateReceived(now);
    for (const auto& a : parsed->addresses) {
        addressee to = context->insertAddressee();
        // The parsed URL supplies bare addresses here, so the address serves as the name too.
        to.setName(a);
        to.setEmailAddress(a);
        message.addAddressesObject(to);
    }
    message.setSubjectLine(parsed->subject);
    message.setMessageBody(parsed->body);
    message.setUseHTML(false);

    std::string saveError;
    if (!context->save(&saveError)) {
        log::f("can't save, error is {}", saveError);
    } else {
        refreshAccountSnapshot();
    }
    NotificationCenter::defaultCenter().post(kIncomingMailNotification);
    return true;
}

// --- "Net.Ini" ---------------------------------------------------------------------------

void AppDelegate_Shared::checkSumTheEmbeddedNetIniFile() {
    std::string path = Bundle::main().pathForResource("Net", "Ini");
    std::string bytes;
    if (path.empty() || !paths::readFile(path, bytes, kMaxNetIniSize)) {
        log::line("the bundle's Net.Ini is missing, unreadable or larger than 1 MiB; not parsed");
        return;
    }
    Data digest(SHA_DIGEST_LENGTH);
    SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
    auto& defaults = UserDefaults::standard();
    const Value stored = defaults.objectForKey("netIniChecksum");
    // The same bytes were parsed at an earlier start. The digest is there to notice a changed
    // file, nothing more.
    if (stored.data() && *stored.data() == digest) return;
    if (!isValidUTF8(bytes)) {
        // The checksum is not stored, so a fixed file is tried at the next start.
        log::line("the bundle's Net.Ini is not valid UTF-8 text; not parsed");
        return;
    }
    processINIFile(bytes);
    // Stored after the parse, so a start that breaks off during it tries the file again. The
    // digest is moved from here, which is why the comparison comes earlier.
    defaults.setObject("netIniChecksum", Value(std::move(digest)));
}

void AppDelegate_Shared::processIncomingIniFile() {
    const std::string path = applicationSupportDirectory() + "/Net.Ini";
    std::string text;
    // No checksum is kept for this file: it is parsed at each call, and an empty one is refused
    // along with unreadable or oversized ones.
    if (!paths::readFile(path, text, kMaxNetIniSize) || text.empty() || !isValidUTF8(text)) {
        log::f("invalid ini file at {}", path);
        return;
    }
    processINIFile(text);
}

void AppDelegate_Shared::processINIFile(const std::string& text) {
    // The bundled and the incoming file are written to the same Net.plist, so one parse must
    // finish before the next begins.
    std::lock_guard lk(iniMutex_);
    processINIText(text, applicationSupportDirectory() + "/Net.plist");
}

}  // namespace zintar
