/*
 * Keeps the state behind the account form: one buffer per field, a flag that opens Save, and the
 * account being edited. load fills the buffers from the store, the credential store and the user
 * defaults; shouldChangeCharacters then works out the flag for an edit, and textDidChange puts the
 * text into its buffer. save checks the buffers again, updates or creates the account with its
 * log-on and fixed mailboxes, and records each change so that undo can reverse a failed attempt.
 * The domain settings and the notification follow only after the store has saved.
 */
#include "settings/account_config.h"

#include <fmt/format.h>

#include <QString>

#include "platform/log.h"
#include "platform/notification_center.h"
#include "platform/user_defaults.h"
#include "store/store.h"

namespace zintar {

namespace {

std::size_t countCharacters(const std::string& utf8) {
    std::size_t n = 0;
    // Bytes of the form 10xxxxxx continue a character and are not counted, so "é" (C3 A9) counts
    // as one. The result is the number of code points.
    for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
    return n;
}

// C0 controls, DEL and the C1 controls (U+0080 to U+009F, encoded C2 80 to C2 9F).
bool holdsSpaceOrControl(const std::string& utf8) {
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c <= 0x20 || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < utf8.size()) {
            const auto next = static_cast<unsigned char>(utf8[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

// The localised help texts under a new registration, by key.
std::string localizedHelpText(const std::string& key) {
    if (key == "accountConfigHelpTextZintar") {
        return "Enter your name, the user name and password of your Zintar account and your "
               "mail domain. Save creates your account and its mailboxes.";
    }
    if (key == "accountConfigHelpTextIridium") {
        return "Enter your name and the user name and password of your mail account. Save "
               "creates your account and its mailboxes.";
    }
    // A key without a text comes back as it is, so a missing entry shows up on the form as the
    // key.
    return key;
}

}  // namespace

// Returns nullopt when the text is acceptable. Your Name may hold spaces and is checked for length
// alone. Empty text passes here; saveFlag_ and save deal with required fields left empty.
std::optional<std::string> accountFieldProblem(int tag, const std::string& text) {
    if (countCharacters(text) > kMaxAccountFieldLength) {
        return fmt::format("At most {} characters", kMaxAccountFieldLength);
    }
    if ((tag == kUserNameTag || tag == kPasswordTag || tag == kDomainTag) &&
        holdsSpaceOrControl(text)) {
        return "No spaces or control characters";
    }
    return std::nullopt;
}

std::string lowerCaseAccountName(const std::string& text) {
    // The lower-casing runs on Unicode text, not on bytes, so letters outside ASCII change too:
    // "ÄNNA" becomes "änna".
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))
        .toLower()
        .toStdString();
}

AccountConfig::AccountConfig(AppDelegate_Shared& hub) : hub_(hub) {}

void AccountConfig::load() {
    mailAccount_ = hub_.mailAccount();
    // Everything is reset before the account is looked at, so an early return leaves no text or
    // flag from an earlier load.
    existsInContext_ = false;
    saveFlag_ = false;
    passwordUnreadable_ = false;
    name_.clear();
    accountName_.clear();
    password_.clear();
    domain_.clear();
    if (!mailAccount_) return;

    const zintarServer logon = mailAccount_.zintarAccount();
    if (mailAccount_.name().empty() || !logon) {
        // Incomplete: the form registers anew on this account and keeps its mail. What
        // the account still has fills the buffers.
        log::line("the account lacks its name or its log-on; the form completes it");
        name_ = mailAccount_.name();
        if (logon) {
            accountName_ = logon.accountName();
            loadPassword(logon);
        }
        // existsInContext_ and saveFlag_ stay false here: the form behaves as for a new
        // registration, and Save opens only after an edit that leaves the required fields filled.
        return;
    }
    existsInContext_ = true;
    saveFlag_ = true;
    name_ = mailAccount_.name();
    loadPassword(logon);
    accountName_ = logon.accountName();
    // The domain comes from the user defaults, not from the account;
    // applyDomainAndDemonstrationMode writes it under the same key.
    domain_ = UserDefaults::standard().stringForKey("domain");
}

void AccountConfig::loadPassword(const zintarServer& logon) {
    SecretRead read = logon.readPassword();
    // The failure is kept apart from the value, because an empty password alone would not tell a
    // keyring that gave nothing from a log-on without a password.
    passwordUnreadable_ = read.unavailable();
    password_ = std::move(read.value);
}

int AccountConfig::numberOfRowsInSection(int section) const {
    switch (section) {
        case 0:
            // The count comes from the same list that gives the fields their order, so the two
            // cannot disagree when the editions differ.
            return static_cast<int>(accountFieldTags().size());
        case 1:
        case 2:
            // The option rows appear only for a complete stored account; a new registration shows
            // just the fields.
            return existsInContext_ ? 2 : 0;
        case 3:
            return existsInContext_ ? 1 : 0;
        default:
            return 0;
    }
}

std::vector<int> AccountConfig::accountFieldTags() const {
    if (isZintarEdition()) return {kYourNameTag, kUserNameTag, kDomainTag, kPasswordTag};
    return {kYourNameTag, kUserNameTag, kPasswordTag};
}

std::string AccountConfig::accountFieldTitle(int tag) {
    switch (tag) {
        case kYourNameTag:
            return "Your Name";
        case kUserNameTag:
            return "User Name";
        case kPasswordTag:
            return "Password";
        case kDomainTag:
            return "Domain";
        default:
            return {};
    }
}

std::string AccountConfig::optionRowText(int section, int row) const {
    // The limits and the switch are read afresh at each call, so a row shows a changed setting as
    // soon as its text is asked for again.
    const auto& defaults = UserDefaults::standard();
    switch (section) {
        case 1:
            return row == 0 ? "Remote servers configuration" : "Remote Fetch Settings";
        case 2:
            if (row == 0) {
                return fmt::format("Limit inbound message size to {} kB",
                                   defaults.integerForKey("inboundSizeLimit"));
            }
            return fmt::format("Warn on outbound message of {} kB",
                               defaults.integerForKey("outboundSizeLimit"));
        case 3:
            return fmt::format("Text when mail is available is {}",
                               defaults.boolForKey("SMSSwitchSetting") ? "ON" : "OFF");
        default:
            return {};
    }
}

std::string AccountConfig::helpText() const {
    if (existsInContext_) return {};
    return localizedHelpText(isZintarEdition() ? "accountConfigHelpTextZintar"
                                               : "accountConfigHelpTextIridium");
}

const std::string& AccountConfig::buffer(int tag) const {
    // The function returns a reference, so an unknown tag needs an empty string that outlives the
    // call.
    static const std::string none;
    switch (tag) {
        case kYourNameTag:
            return name_;
        case kUserNameTag:
            return accountName_;
        case kPasswordTag:
            return password_;
        case kDomainTag:
            return domain_;
        default:
            return none;
    }
}

const std::string& AccountConfig::domainForDisplay() {
    // The default goes into the buffer as well as onto the screen, so it is checked and saved like
    // a typed domain. This is why the method is not const.
    if (domain_.empty()) domain_ = defaultMailDomain();
    return domain_;
}

std::string AccountConfig::shouldChangeCharacters(int tag, const FieldChange& change) {
    std::string head = change.head;
    std::string tail = change.tail;
    if (tag == kUserNameTag) {
        // Only the text around the insertion is lower-cased, and the two parts stay separate. With
        // head "Jo" and inserted "H" the result is "joH"; save lower-cases the whole name later.
        head = lowerCaseAccountName(head);
        tail = lowerCaseAccountName(tail);
    }
    const std::string after = head + change.inserted + tail;
    // An emptied field closes Save, whatever the others hold.
    if (after.empty()) {
        saveFlag_ = false;
    } else {
        // The buffer of the edited field still has its old text at this point, so each case tests
        // the other two required buffers; the new text is already known not to be empty. With a
        // name but no password, typing a user name keeps Save closed.
        switch (tag) {
            case kYourNameTag:
                saveFlag_ = !accountName_.empty() && !password_.empty();
                break;
            case kUserNameTag:
                saveFlag_ = !name_.empty() && !password_.empty();
                break;
            case kPasswordTag:
                saveFlag_ = !name_.empty() && !accountName_.empty();
                break;
            default:  // the Domain leaves Save as it is
                break;
        }
    }
    return after;
}

// Stores the text unchanged and leaves saveFlag_ alone; the flag is worked out in
// shouldChangeCharacters.
void AccountConfig::textDidChange(int tag, const std::string& text) {
    switch (tag) {
        case kYourNameTag:
            name_ = text;
            break;
        case kUserNameTag:
            accountName_ = text;
            break;
        case kPasswordTag:
            password_ = text;
            break;
        case kDomainTag:
            domain_ = text;
            break;
        default:
            break;
    }
}

// passwordUnreadable_ stays set until the next load, so typing a password lifts the problem and
// clearing the field brings it back.
std::optional<std::string> AccountConfig::problemForField(int tag) const {
    // The field is empty only because the keyring did not give the stored password: the
    // user hears why Save waits, not a silent refusal.
    if (tag == kPasswordTag && passwordUnreadable_ && password_.empty())
        return std::string(kPasswordUnreadableProblem);
    return accountFieldProblem(tag, buffer(tag));
}

// saveFlag_ says that the required fields are filled, the loop that their contents are acceptable;
// both must hold. The domain is checked even in an edition whose form does not show it.
bool AccountConfig::isSaveEnabled() const {
    if (!saveFlag_) return false;
    for (int tag : {kYourNameTag, kUserNameTag, kPasswordTag, kDomainTag}) {
        if (problemForField(tag)) return false;
    }
    return true;
}

std::string AccountConfig::defaultMailDomain() const {
    return UserDefaults::standard().stringForKey(kDefaultMailDomainKey);
}

std::string AccountConfig::demoAccountName() const {
    return UserDefaults::standard().stringForKey(kDemoAccountNameKey);
}

// What one save changed, so that a failed save can take it back.
struct AccountConfig::Undo {
    // Set only when this save created the object, so undo may delete it.
    Mail insertedAccount;
    zintarServer insertedLogon;
    std::vector<Mailbox> insertedMailboxes;
    // A log-on that was there before the save. It is never set together with insertedLogon: undo
    // restores this one and deletes the other.
    zintarServer changedLogon;
    std::string oldAccountName;
    std::optional<std::string> oldPassword;
    Mail renamedAccount;
    std::string oldName;
};

// Refused means nothing was touched. Failed and PasswordNotStored come after undo has run, except
// that without a store there is nothing to undo.
AccountConfig::SaveOutcome AccountConfig::save(std::string* error) {
    // The log-on line is split on spaces: refuse what it cannot carry.
    if (name_.empty() || accountName_.empty() || password_.empty()) return SaveOutcome::Refused;
    for (int tag : {kYourNameTag, kUserNameTag, kPasswordTag, kDomainTag}) {
        if (problemForField(tag)) return SaveOutcome::Refused;
    }
    Store* context = hub_.managedObjectContext();
    if (!context) {
        if (error) *error = "no store";
        log::line("account save error no store");
        return SaveOutcome::Failed;
    }

    Undo undoLog;
    const std::string userName = lowerCaseAccountName(accountName_);
    bool ok = true;
    bool passwordStored = true;
    if (existsInContext_) {
        zintarServer logon = mailAccount_.zintarAccount();
        undoLog.changedLogon = logon;
        undoLog.oldAccountName = logon.accountName();
        // The old password must be read before setPassword replaces it, or undo would have nothing
        // to put back.
        undoLog.oldPassword = logon.password();
        ok = passwordStored = logon.setPassword(password_);
        logon.setAccountName(userName);
    } else {
        if (!mailAccount_) {
            mailAccount_ = context->insertMail();
            undoLog.insertedAccount = mailAccount_;
            ok = static_cast<bool>(mailAccount_);
        }
        zintarServer logon = mailAccount_ ? mailAccount_.zintarAccount() : zintarServer();
        if (ok && logon) {
            // An incomplete account may still have its log-on. It is reused and recorded as
            // changed, so a failed save restores it instead of deleting it.
            undoLog.changedLogon = logon;
            undoLog.oldAccountName = logon.accountName();
            undoLog.oldPassword = logon.password();
        } else if (ok) {
            logon = context->insertZintarServer();
            undoLog.insertedLogon = logon;
            ok = static_cast<bool>(logon);
            if (ok) mailAccount_.setZintarAccount(logon);
        }
        // When an earlier insert failed, this is skipped and passwordStored stays true, so the
        // outcome is Failed and not PasswordNotStored.
        if (ok) ok = passwordStored = logon.setPassword(password_);
        if (ok) logon.setAccountName(userName);

        // Only the fixed mailboxes the account lacks: a completed account keeps its mail.
        std::vector<bool> present(fixedMailboxNames().size(), false);
        if (ok) {
            for (const Mailbox& box : mailAccount_.mailboxes()) {
                const auto index = box.index();
                // Mailboxes with an index outside the fixed list are ignored. If an account has
                // boxes 0 and 2, only the other positions are created below.
                if (index >= 0 && index < static_cast<std::int64_t>(present.size())) {
                    present[static_cast<std::size_t>(index)] = true;
                }
            }
        }
        for (std::size_t i = 0; ok && i < present.size(); ++i) {
            if (present[i]) continue;
            Mailbox box = context->insertMailbox();
            if (!box) {
                ok = false;
                break;
            }
            // Recorded before it is filled in and linked, so undo also finds the boxes of a loop
            // that stops halfway.
            undoLog.insertedMailboxes.push_back(box);
            box.setName(fixedMailboxNames()[i]);
            box.setIndex(static_cast<std::int64_t>(i));
            mailAccount_.addMailboxesObject(box);
        }
    }
    if (ok) {
        undoLog.renamedAccount = mailAccount_;
        undoLog.oldName = mailAccount_.name();
        mailAccount_.setName(name_);
    }

    std::string err = ok                ? std::string()
                      : !passwordStored ? "the credential store did not take the password"
                                        : "the account could not be written";
    // The store is asked to save only when every step before succeeded; a failure here puts its
    // own message in err.
    if (ok && !context->save(&err)) ok = false;
    if (!ok) {
        log::f("account save error {}", err);
        if (error) *error = err;
        undo(undoLog);
        return passwordStored ? SaveOutcome::Failed : SaveOutcome::PasswordNotStored;
    }

    // Written once the account is stored, so a failed save leaves the settings as they were.
    applyDomainAndDemonstrationMode();
    // From now on a further save takes the update branch. The flag is set before the notification,
    // so observers already see a stored account.
    existsInContext_ = true;
    NotificationCenter::defaultCenter().post(kAccountCreatedNotification, notificationObject_);
    return SaveOutcome::Saved;
}

void AccountConfig::undo(const Undo& u) {
    Store* context = hub_.managedObjectContext();
    if (!context) return;
    // Existing objects are restored only if the store still has them; a name must not be set on a
    // row that is gone.
    if (u.renamedAccount && context->exists(u.renamedAccount)) {
        u.renamedAccount.setName(u.oldName);
    }
    for (const Mailbox& box : u.insertedMailboxes) context->deleteObject(box);
    // Deleting the new log-on also removes its password from the credential store. A
    // keyring that keeps the password keeps the (unsaved) log-on and account with it, which
    // the next Save completes: never a password that no row names.
    const auto keptForItsPassword = [](const char* what) {
        log::f("the new {} stays: its password could not be removed from the credential store",
               what);
    };
    // The log-on is deleted before its account, so a kept password is noticed while the account is
    // still there.
    if (u.insertedLogon && !context->deleteObject(u.insertedLogon)) keptForItsPassword("log-on");
    if (u.changedLogon && context->exists(u.changedLogon)) {
        u.changedLogon.setAccountName(u.oldAccountName);
        if (u.oldPassword) u.changedLogon.setPassword(*u.oldPassword);
    }
    if (u.insertedAccount) {
        if (context->deleteObject(u.insertedAccount)) {
            // The handle is cleared so that the next save inserts a new account. When the deletion
            // fails it stays, and the next save completes that same account.
            mailAccount_ = Mail();
        } else {
            keptForItsPassword("account");
        }
    }
}

void AccountConfig::applyDomainAndDemonstrationMode() {
    auto& defaults = UserDefaults::standard();
    const std::string demo = lowerCaseAccountName(demoAccountName());
    // Both names are lower-cased, so case does not matter. Without a configured demonstration name
    // no account matches. For a match the default domain is used and the domain buffer is ignored.
    if (!demo.empty() && lowerCaseAccountName(accountName_) == demo) {
        const std::string domain = defaultMailDomain();
        hub_.setTheDomain(domain);
        defaults.setString(kAppleTestUserKey, "1");
        defaults.setString("domain", domain);
        defaults.synchronize();
        return;
    }
    // Removed for every ordinary account, so saving one after the demonstration account ends that
    // mode.
    defaults.removeObjectForKey(kAppleTestUserKey);
    if (!domain_.empty()) {
        defaults.setString("USERDOMAIN", domain_);
        defaults.setString("domain", domain_);
        defaults.synchronize();
    }
    // Reading the setting back covers both cases: the domain just written, or the earlier one when
    // the buffer was empty.
    hub_.setTheDomain(defaults.stringForKey("domain"));
}

void AccountConfig::cancel() {
    // Without a complete stored account there is no rollback, so an account or log-on that undo
    // had to keep for its password survives. The buffers are not reset here; load does that.
    if (!existsInContext_) return;
    if (Store* context = hub_.managedObjectContext()) context->rollback();
}

}  // namespace zintar
