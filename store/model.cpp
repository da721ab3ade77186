/*
 * Turns the model's objects into handles on database rows: a handle keeps a store pointer and a
 * row id, and its methods run SQL at the time of the call instead of holding column values.
 * Getters and setters pass through a few templates that bind the id as ?1 and the value as ?2;
 * relationships are foreign key columns, so the "many" side is found by query. Passwords take
 * another path: the row holds a key, and the secret itself sits in the credential store. Deletion
 * of attachments depends on order, because a folder goes once no message row refers to it.
 */
#include "store/model.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "platform/credential_store.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "store/store.h"
#include "store/uuid.h"

namespace fs = std::filesystem;

namespace zintar {

// The list is built on the first call and lives until the program ends, so callers may keep the
// returned reference.
const std::vector<std::string>& fixedMailboxNames() {
    static const std::vector<std::string> names = {"Inbox",     "Drafts", "Outbox",
                                                   "Sent Mail", "Trash",  "Big Mail"};
    return names;
}

// Negative values, 0, 1, 5 and everything from 7 up count as unread; 2, 3, 4 and 6 do not. A new
// status numbered above 6 is therefore unread unless this test changes with it.
bool statusCountsAsUnread(int status) {
    return status <= 1 || status == 5 || status >= 7;
}

namespace {

// Reads one column of one row; nullopt for no value, no row or no store.
template <typename T>
std::optional<T> readColumn(Store* s, const char* sql, RowId id) {
    // An empty handle has no store, so its getters end here and give their defaults instead of
    // failing.
    if (!s) return std::nullopt;
    auto st = s->db().cached(sql);
    st->bind(1, id);
    // A missing row and a NULL column give the same answer. A caller that must tell them apart
    // cannot do it through this function.
    if (!st->step() || st->isNull(0)) return std::nullopt;
    if constexpr (std::is_same_v<T, std::string>) {
        return st->text(0);
    } else if constexpr (std::is_same_v<T, double>) {
        return st->real(0);
    } else {
        // Integers, int and bool all come this way. For bool the cast makes 0 false and every
        // other number true.
        return static_cast<T>(st->int64(0));
    }
}

// Writes one column: the SQL must take the row id as ?1 and the value as ?2. An empty optional
// becomes NULL. When the row does not exist the UPDATE matches nothing and no row is made; the
// outcome of the run is not reported to the caller.
template <typename T>
void writeColumn(Store* s, const char* sql, RowId id, const std::optional<T>& v) {
    if (!s) return;
    auto st = s->db().cached(sql);
    st->bind(1, id);
    if (!v) {
        st->bindNull(2);
    } else if constexpr (std::is_same_v<T, bool>) {
        st->bind(2, static_cast<std::int64_t>(*v ? 1 : 0));
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, double>) {
        st->bind(2, *v);
    } else {
        st->bind(2, static_cast<std::int64_t>(*v));
    }
    st->run();
}

// Collects the ids into handles before returning, so the caller can relink or delete those rows
// while walking the vector. deleteRfcMessages relies on this. The statement must select the id as
// its first column.
template <typename T>
std::vector<T> readIds(Store* s, const char* sql, RowId id) {
    std::vector<T> out;
    if (!s) return out;
    auto st = s->db().cached(sql);
    st->bind(1, id);
    while (st->step()) out.emplace_back(s, st->int64(0));
    return out;
}

// Follows a reference to a single object. With a NULL key, no matching row or no store the result
// is a default-made handle, the same value the remove methods pass to clear a link.
template <typename T>
T readOne(Store* s, const char* sql, RowId id) {
    auto v = readColumn<std::int64_t>(s, sql, id);
    return v ? T(s, *v) : T();
}

// Sets one body of message `id`: in its row of message_body, made when missing.
void setBody(Store* s, RowId id, const char* update, const char* insert, const std::string& v) {
    if (!s) return;
    auto st = s->db().cached(update);
    st->bind(1, id).bind(2, v);
    // An UPDATE that matches no row still runs successfully, so success alone does not show that
    // the body was written. The change counter does: if it stood at 40 and now reads 41, the row
    // existed and the work is done; if it still reads 40, the insert below has to make the row.
    const std::int64_t before = s->db().totalChanges();
    if (st->run() && s->db().totalChanges() != before) return;
    // Reached when the update changed nothing or failed. The insert statements passed in select
    // from an EXISTS test on message, so setting a body on a deleted message leaves no orphan row
    // behind.
    auto add = s->db().cached(insert);
    add->bind(1, id).bind(2, v);
    add->run();
}

// Points the foreign key of row `id` at `target` (none: NULL).
void link(Store* s, const char* sql, RowId id, const ManagedObject& target) {
    // Just the target's row id is stored, so the target must belong to the same store as the row
    // being changed; an id from another store would point at an unrelated row.
    std::optional<std::int64_t> v;
    if (target) v = target.rowId();
    writeColumn<std::int64_t>(s, sql, id, v);
}

}  // namespace

// Makes a getter and setter for a text column. #attr becomes the column name, so the method must
// be spelled exactly like the column: ZSTR(Mail, "mail", name, setName) reads with "SELECT name
// FROM mail WHERE id = ?1". The table has to be a string literal, since the SQL is joined from
// adjacent literals. NULL reads as "", while setting "" stores an empty string and not NULL.
#define ZSTR(Class, table, attr, setter)                                                           \
    std::string Class::attr() const {                                                              \
        return readColumn<std::string>(store_, "SELECT " #attr " FROM " table " WHERE id = ?1",    \
                                       id_)                                                        \
            .value_or("");                                                                         \
    }                                                                                              \
    void Class::setter(const std::string& v) const {                                               \
        writeColumn<std::string>(store_, "UPDATE " table " SET " #attr " = ?2 WHERE id = ?1", id_, \
                                 v);                                                               \
    }

// Like ZSTR, but NULL stays visible as nullopt, and passing nullopt to the setter clears the
// column. Use it where "not set" differs from false, 0 or an empty string.
#define ZOPT(Class, table, attr, setter, T)                                                  \
    std::optional<T> Class::attr() const {                                                   \
        return readColumn<T>(store_, "SELECT " #attr " FROM " table " WHERE id = ?1", id_);  \
    }                                                                                        \
    void Class::setter(std::optional<T> v) const {                                           \
        writeColumn<T>(store_, "UPDATE " table " SET " #attr " = ?2 WHERE id = ?1", id_, v); \
    }

// For tables that carry the account's key in their own mail_id column. Setting an empty Mail
// writes NULL, which detaches the row without deleting it.
#define ZTOMAIL(Class, table)                                                             \
    Mail Class::mail() const {                                                            \
        return readOne<Mail>(store_, "SELECT mail_id FROM " table " WHERE id = ?1", id_); \
    }                                                                                     \
    void Class::setMail(const Mail& m) const {                                            \
        link(store_, "UPDATE " table " SET mail_id = ?2 WHERE id = ?1", id_, m);          \
    }

// The same pattern for tables whose rows belong to a message through message_id: headers, the
// sender and the recipients.
#define ZTOMESSAGE(Class, table)                                                                 \
    Message_zintar Class::message() const {                                                      \
        return readOne<Message_zintar>(store_, "SELECT message_id FROM " table " WHERE id = ?1", \
                                       id_);                                                     \
    }                                                                                            \
    void Class::setMessage(const Message_zintar& m) const {                                      \
        link(store_, "UPDATE " table " SET message_id = ?2 WHERE id = ?1", id_, m);              \
    }

// --- Mail ---------------------------------------------------------------------
ZSTR(Mail, "mail", name, setName)
ZOPT(Mail, "mail", includeLocation, setIncludeLocation, bool)
ZOPT(Mail, "mail", SMSSendMessage, setSMSSendMessage, double)

std::vector<Mailbox> Mail::mailboxes() const {
    return readIds<Mailbox>(store_, "SELECT id FROM mailbox WHERE mail_id = ?1 ORDER BY id", id_);
}
std::vector<Mailbox> Mail::mailboxesSortedByIndex() const {
    // The id settles the order of mailboxes that share an index, so the list comes out the same on
    // each call.
    return readIds<Mailbox>(
        store_, "SELECT id FROM mailbox WHERE mail_id = ?1 ORDER BY mailboxIndex, id", id_);
}
void Mail::addMailboxesObject(const Mailbox& m) const {
    if (m) link(store_, "UPDATE mailbox SET mail_id = ?2 WHERE id = ?1", m.rowId(), *this);
}
void Mail::removeMailboxesObject(const Mailbox& m) const {
    // The owner is checked first: if the mailbox has since been given to another account, removing
    // it from this one must not cut the new link.
    if (m && m.mail() == *this)
        link(store_, "UPDATE mailbox SET mail_id = ?2 WHERE id = ?1", m.rowId(), Mail());
}

// The key lives on the log-on's row, so the account is looked up from that side. Should several
// rows name this account, the one with the lowest id is taken.
zintarServer Mail::zintarAccount() const {
    return readOne<zintarServer>(
        store_, "SELECT id FROM zintar_server WHERE mail_id = ?1 ORDER BY id LIMIT 1", id_);
}
void Mail::setZintarAccount(const zintarServer& s) const {
    if (!store_) return;
    // To-one on both sides: the previous log-on no longer belongs to this account.
    auto st = store_->db().cached("UPDATE zintar_server SET mail_id = NULL WHERE mail_id = ?1");
    // This has to run before setMail. It matches each row that names this account, so in the
    // reverse order it would clear the link just made. With an empty s the account is simply left
    // without a log-on.
    st->bind(1, id_).run();
    if (s) s.setMail(*this);
}

SMSSetting Mail::SMSSettings() const {
    return readOne<SMSSetting>(
        store_, "SELECT id FROM sms_setting WHERE mail_id = ?1 ORDER BY id LIMIT 1", id_);
}
void Mail::setSMSSettings(const SMSSetting& s) const {
    if (!store_) return;
    // Same order as in setZintarAccount, for the same reason: clear the old link, then set the new
    // one. The former settings row stays in the table, detached.
    auto st = store_->db().cached("UPDATE sms_setting SET mail_id = NULL WHERE mail_id = ?1");
    st->bind(1, id_).run();
    if (s) s.setMail(*this);
}

std::vector<remoteServer> Mail::fetchServerAccounts() const {
    return readIds<remoteServer>(
        store_, "SELECT id FROM remote_server WHERE mail_id = ?1 ORDER BY id", id_);
}
void Mail::addFetchServerAccountsObject(const remoteServer& r) const {
    // A server has one mail_id, so adding it here also takes it away from the account it belonged
    // to before.
    if (r) r.setMail(*this);
}
void Mail::removeFetchServerAccountsObject(const remoteServer& r) const {
    if (r && r.mail() == *this) r.setMail(Mail());
}

// --- passwords ----------------------------------------------------------------
namespace {

// Any table name other than "zintar_server" is read as remote_server, so a third table with
// passwords would need its own branch here and in credentialAccount.
std::optional<std::string> credentialKey(Store* s, const char* table, RowId id) {
    if (std::string_view(table) == "zintar_server") {
        return readColumn<std::string>(s, "SELECT credentialKey FROM zintar_server WHERE id = ?1",
                                       id);
    }
    return readColumn<std::string>(s, "SELECT credentialKey FROM remote_server WHERE id = ?1", id);
}

// The prefix keeps the two kinds of server apart in the credential store: key "K1" of a
// zintar_server row becomes "zintarServer.K1". Changing a prefix would leave passwords already
// stored under names that are no longer looked up.
std::string credentialAccount(const char* table, const std::string& key) {
    return (std::string_view(table) == "zintar_server" ? "zintarServer." : "remoteServer.") + key;
}

// A password still in the old column of a store whose move did not finish.
std::optional<std::string> legacyPassword(Store* s, const char* table, RowId id) {
    // The column may be absent, and a SELECT naming it would then not compile, so the table is
    // asked first. The table name is pasted into the SQL below and must be one of the program's
    // fixed names, never outside text.
    if (!s || !s->tableHasColumn(table, "password")) return std::nullopt;
    std::string sql = std::string("SELECT password FROM ") + table + " WHERE id = ?1";
    sqlite::Statement st(s->db(), sql);
    if (!st.ok()) return std::nullopt;
    st.bind(1, id);
    if (!st.step() || st.isNull(0)) return std::nullopt;
    return st.text(0);
}

// Saves a password in three steps: make sure the row names a key, hand the secret to the
// credential store, then empty the old column. It returns false if either of the first two fails,
// and the old column then still holds what it held.
bool storePassword(Store* s, const char* table, RowId id, const std::string& v) {
    if (!s || id <= 0) return false;
    auto key = credentialKey(s, table, id);
    // Remembers whether the row had no key before this call. A failure further down takes back a
    // key made here, but leaves an existing key alone because an earlier password may be stored
    // under it.
    const bool fresh = !key;
    auto nameKey = [&](const std::optional<std::string>& k) {
        std::string sql = std::string("UPDATE ") + table + " SET credentialKey = ?2 WHERE id = ?1";
        sqlite::Statement st(s->db(), sql);
        st.bind(1, id).bind(2, k);
        return st.run();
    };
    if (fresh) {
        // The key goes into the row before the secret is stored. If the program stops in between,
        // the row names an item that is not there; the other way round, a secret would stay in the
        // credential store with no row leading to it.
        key = makeUUIDString();
        if (!nameKey(key)) return false;
    }
    std::string err;
    if (!CredentialStore::shared().setSecret(kCredentialService, credentialAccount(table, *key), v,
                                             &err)) {
        log::f("cannot keep the password in the credential store: {}", err);
        // The row names no item that the keyring never took: deleting it asks nothing of
        // the keyring.
        if (fresh) nameKey(std::nullopt);
        return false;
    }
    log::addSecret(v);
    // Clear a value left in the old column, if this store still has one.
    if (s->tableHasColumn(table, "password")) {
        // Cleared only after the credential store has accepted the value; done earlier, a failed
        // save would lose the last copy of an old password.
        std::string clear = std::string("UPDATE ") + table + " SET password = NULL WHERE id = ?1";
        sqlite::Statement st(s->db(), clear);
        if (st.ok()) st.bind(1, id).run();
    }
    return true;
}

// Gathers what is needed to find a password but does not ask the credential store. The result
// holds plain strings, so its read() can run later without touching the database. Without a store
// or a positive id both parts stay empty.
PasswordSource passwordSource(Store* s, const char* table, RowId id) {
    PasswordSource source;
    if (!s || id <= 0) return source;
    if (auto key = credentialKey(s, table, id)) source.item = credentialAccount(table, *key);
    source.legacy = legacyPassword(s, table, id);
    return source;
}

SecretRead readPassword(Store* s, const char* table, RowId id) {
    PasswordSource source = passwordSource(s, table, id);
    // The old column's value is taken out of the source so that the read below asks the credential
    // store alone. Otherwise read() would fall back to the old value by itself and the move would
    // never be started.
    const std::optional<std::string> legacy = std::exchange(source.legacy, std::nullopt);
    SecretRead read = source.read();
    // This also covers a credential store that cannot be reached. The move may then fail, but its
    // result is not needed here: the old value is still in hand and is returned as found, so the
    // caller gets a password either way.
    if (!read.found() && legacy) {
        // Still in the old column only: it moves to the credential store now.
        storePassword(s, table, id, *legacy);
        read = PasswordSource{std::nullopt, legacy}.read();
    }
    return read;
}

}  // namespace

// The credential store comes first and the old column's value second, so when both exist the
// stored item wins. With neither, the result is a default SecretRead.
SecretRead PasswordSource::read() const {
    SecretRead out;
    if (item) {
        out = CredentialStore::shared().read(kCredentialService, *item);
        if (out.unavailable())
            log::f("cannot read the password from the credential store: {}", out.error);
    }
    if (!out.found() && legacy) {
        out = SecretRead{SecretRead::Status::Found, *legacy, {}};
    }
    // Whichever source supplied it, a found password is registered with the log before the caller
    // receives it.
    if (out.found()) log::addSecret(out.value);
    return out;
}

// --- zintarServer ---------------------------------------------------------------
ZSTR(zintarServer, "zintar_server", accountName, setAccountName)
ZTOMAIL(zintarServer, "zintar_server")
std::optional<std::string> zintarServer::password() const {
    // Gives just the value. A caller that must tell a missing password from an unreachable
    // credential store needs readPassword().
    return readPassword().valueIfFound();
}
SecretRead zintarServer::readPassword() const {
    // The zintar:: is required: inside the class the bare name finds this member, which takes no
    // arguments, and hides the function in the namespace.
    return zintar::readPassword(store_, kTable, id_);
}
PasswordSource zintarServer::passwordSource() const {
    return zintar::passwordSource(store_, kTable, id_);
}
bool zintarServer::setPassword(const std::string& v) const {
    return storePassword(store_, kTable, id_, v);
}

// --- remoteServer ---------------------------------------------------------------
ZSTR(remoteServer, "remote_server", serverName, setServerName)
ZSTR(remoteServer, "remote_server", accountName, setAccountName)
ZTOMAIL(remoteServer, "remote_server")
std::optional<std::string> remoteServer::password() const {
    return readPassword().valueIfFound();
}
SecretRead remoteServer::readPassword() const {
    return zintar::readPassword(store_, kTable, id_);
}
PasswordSource remoteServer::passwordSource() const {
    return zintar::passwordSource(store_, kTable, id_);
}
bool remoteServer::setPassword(const std::string& v) const {
    return storePassword(store_, kTable, id_, v);
}
// For port, type, usingSSL and isEnabled the getters turn NULL into 0 or false, although the
// setters accept nullopt and write NULL. Reading a value and setting it again therefore replaces
// NULL with a real 0.
std::int64_t remoteServer::port() const {
    return readColumn<std::int64_t>(store_, "SELECT port FROM remote_server WHERE id = ?1", id_)
        .value_or(0);
}
void remoteServer::setPort(std::optional<std::int64_t> v) const {
    writeColumn(store_, "UPDATE remote_server SET port = ?2 WHERE id = ?1", id_, v);
}
std::int64_t remoteServer::type() const {
    return readColumn<std::int64_t>(store_, "SELECT type FROM remote_server WHERE id = ?1", id_)
        .value_or(0);
}
void remoteServer::setType(std::optional<std::int64_t> v) const {
    writeColumn(store_, "UPDATE remote_server SET type = ?2 WHERE id = ?1", id_, v);
}
bool remoteServer::usingSSL() const {
    return readColumn<bool>(store_, "SELECT usingSSL FROM remote_server WHERE id = ?1", id_)
        .value_or(false);
}
void remoteServer::setUsingSSL(std::optional<bool> v) const {
    writeColumn(store_, "UPDATE remote_server SET usingSSL = ?2 WHERE id = ?1", id_, v);
}
bool remoteServer::isEnabled() const {
    return readColumn<bool>(store_, "SELECT isEnabled FROM remote_server WHERE id = ?1", id_)
        .value_or(false);
}
void remoteServer::setIsEnabled(std::optional<bool> v) const {
    writeColumn(store_, "UPDATE remote_server SET isEnabled = ?2 WHERE id = ?1", id_, v);
}

// --- SMSSetting, header ----------------------------------------------------------
ZSTR(SMSSetting, "sms_setting", SMSPhoneType, setSMSPhoneType)
ZSTR(SMSSetting, "sms_setting", SMSPhoneNumber, setSMSPhoneNumber)
ZTOMAIL(SMSSetting, "sms_setting")
ZSTR(header, "header", headerField, setHeaderField)
ZTOMESSAGE(header, "header")

// --- Mailbox ---------------------------------------------------------------------
ZSTR(Mailbox, "mailbox", name, setName)
ZOPT(Mailbox, "mailbox", isDeleteable, setIsDeleteable, double)
std::int64_t Mailbox::index() const {
    return readColumn<std::int64_t>(store_, "SELECT mailboxIndex FROM mailbox WHERE id = ?1", id_)
        .value_or(0);
}
void Mailbox::setIndex(std::int64_t v) const {
    // The type is spelled out because v is a plain number: the compiler cannot deduce T from it,
    // as it can where a setter already holds an optional.
    writeColumn<std::int64_t>(store_, "UPDATE mailbox SET mailboxIndex = ?2 WHERE id = ?1", id_, v);
}
Mail Mailbox::mail() const {
    return readOne<Mail>(store_, "SELECT mail_id FROM mailbox WHERE id = ?1", id_);
}
std::vector<Message_zintar> Mailbox::messages() const {
    return readIds<Message_zintar>(store_,
                                   "SELECT id FROM message WHERE mailbox_id = ?1 ORDER BY id", id_);
}
std::vector<Message_zintar> Mailbox::messagesSortedByDateSent() const {
    // SQLite sorts NULL before any number, so undated messages lead, and the id orders equal
    // dates. MailboxListing promises the same order; a change here would make the two disagree.
    return readIds<Message_zintar>(
        store_, "SELECT id FROM message WHERE mailbox_id = ?1 ORDER BY dateSent, id", id_);
}
std::vector<Message_zintar> Mailbox::messagesWithStatus(int status) const {
    std::vector<Message_zintar> out;
    if (!store_) return out;
    // Read and sent messages are not in the index by mailbox and status (store.cpp).
    const bool indexed = status != MessageStatus::kRead && status != MessageStatus::kSent;
    // The extra NOT IN does not alter the result, since such a status is never asked for in that
    // branch. It repeats the index's condition because SQLite uses a partial index only when the
    // query's own text implies that condition, which a bound ?2 cannot. The numbers must stay
    // equal to kRead and kSent: a status excluded here but not in the test above would find no
    // messages.
    auto st = store_->db().cached(
        indexed ? "SELECT id FROM message WHERE mailbox_id = ?1 AND status = ?2 "
                  "AND status NOT IN (2, 6) ORDER BY id"
                : "SELECT id FROM message WHERE mailbox_id = ?1 AND status = ?2 ORDER BY id");
    st->bind(1, id_).bind(2, status);
    while (st->step()) out.emplace_back(store_, st->int64(0));
    return out;
}
// Taken from the mailbox's tally row instead of counting its messages, as is unreadCount. No tally
// row reads as 0.
std::int64_t Mailbox::messageCount() const {
    return readColumn<std::int64_t>(store_,
                                    "SELECT messages FROM mailbox_tally WHERE mailbox_id = ?1", id_)
        .value_or(0);
}
std::int64_t Mailbox::unreadCount() const {
    return readColumn<std::int64_t>(store_,
                                    "SELECT unread FROM mailbox_tally WHERE mailbox_id = ?1", id_)
        .value_or(0);
}
void Mailbox::addMessagesObject(const Message_zintar& m) const {
    if (m) m.setMailbox(*this);
}
void Mailbox::removeMessagesObject(const Message_zintar& m) const {
    // The message stays in the store with no mailbox; taking it out of a mailbox is not a
    // deletion. If it has already moved elsewhere, nothing happens.
    if (m && m.mailbox() == *this) m.setMailbox(Mailbox());
}

// --- Message_zintar ----------------------------------------------------------------
ZSTR(Message_zintar, "message", subjectLine, setSubjectLine)
// The bodies live in the message's row of message_body, made with the first body set. (Not
// an upsert: its conflict clause would override the search triggers' own.)
#define ZBODY(attr, setter)                                                                     \
    std::string Message_zintar::attr() const {                                                  \
        return readColumn<std::string>(                                                         \
                   store_, "SELECT " #attr " FROM message_body WHERE message_id = ?1", id_)     \
            .value_or("");                                                                      \
    }                                                                                           \
    void Message_zintar::setter(const std::string& v) const {                                   \
        setBody(store_, id_, "UPDATE message_body SET " #attr " = ?2 WHERE message_id = ?1",    \
                "INSERT INTO message_body (message_id, " #attr ") "                             \
                "SELECT ?1, ?2 WHERE EXISTS (SELECT 1 FROM message WHERE id = ?1)",             \
                v);                                                                             \
    }
ZBODY(messageBody, setMessageBody)
ZBODY(messageBodyHTML, setMessageBodyHTML)
ZSTR(Message_zintar, "message", XID, setXID)
ZOPT(Message_zintar, "message", useHTML, setUseHTML, bool)
ZOPT(Message_zintar, "message", sourceFile, setSourceFile, std::string)
ZOPT(Message_zintar, "message", messageSize, setMessageSize, double)

std::optional<Date> Message_zintar::dateSent() const {
    // The column holds seconds since 1970 as a real number, and Date wraps that number. readColumn
    // knows no Date, so the value is unwrapped and wrapped here, with NULL kept as "no date" and
    // not as 0, which would mean 1 January 1970.
    auto v = readColumn<double>(store_, "SELECT dateSent FROM message WHERE id = ?1", id_);
    if (!v) return std::nullopt;
    return Date{*v};
}
void Message_zintar::setDateSent(std::optional<Date> v) const {
    std::optional<double> d;
    if (v) d = v->secondsSince1970;
    writeColumn(store_, "UPDATE message SET dateSent = ?2 WHERE id = ?1", id_, d);
}
std::optional<Date> Message_zintar::dateReceived() const {
    auto v = readColumn<double>(store_, "SELECT dateReceived FROM message WHERE id = ?1", id_);
    if (!v) return std::nullopt;
    return Date{*v};
}
void Message_zintar::setDateReceived(std::optional<Date> v) const {
    std::optional<double> d;
    if (v) d = v->secondsSince1970;
    writeColumn(store_, "UPDATE message SET dateReceived = ?2 WHERE id = ?1", id_, d);
}
int Message_zintar::status() const {
    // A status that is NULL or whose row is gone reads as 0, and statusCountsAsUnread counts 0 as
    // unread.
    return readColumn<int>(store_, "SELECT status FROM message WHERE id = ?1", id_).value_or(0);
}
void Message_zintar::setStatus(int v) const {
    writeColumn<int>(store_, "UPDATE message SET status = ?2 WHERE id = ?1", id_, v);
}
int Message_zintar::priority() const {
    return readColumn<int>(store_, "SELECT priority FROM message WHERE id = ?1", id_).value_or(0);
}
void Message_zintar::setPriority(std::optional<int> v) const {
    writeColumn(store_, "UPDATE message SET priority = ?2 WHERE id = ?1", id_, v);
}
std::int64_t Message_zintar::fileNum() const {
    // Unset reads as -1, unlike the other integer getters, so that a stored 0 can be told from no
    // number at all.
    return readColumn<std::int64_t>(store_, "SELECT fileNum FROM message WHERE id = ?1", id_)
        .value_or(-1);
}
void Message_zintar::setFileNum(std::int64_t v) const {
    writeColumn<std::int64_t>(store_, "UPDATE message SET fileNum = ?2 WHERE id = ?1", id_, v);
}

fromAddress Message_zintar::fromAddressee() const {
    return readOne<fromAddress>(
        store_, "SELECT id FROM from_address WHERE message_id = ?1 ORDER BY id LIMIT 1", id_);
}
void Message_zintar::setFromAddressee(const fromAddress& a) const {
    if (!store_) return;
    auto st =
        store_->db().cached("UPDATE from_address SET message_id = NULL WHERE message_id = ?1");
    // The former sender's row is detached before the new one is linked; afterwards this statement
    // would detach the new one too. The old row itself is kept.
    st->bind(1, id_).run();
    if (a) a.setMessage(*this);
}
std::vector<addressee> Message_zintar::addresses() const {
    return readIds<addressee>(store_, "SELECT id FROM addressee WHERE message_id = ?1 ORDER BY id",
                              id_);
}
void Message_zintar::addAddressesObject(const addressee& a) const {
    if (a) a.setMessage(*this);
}
void Message_zintar::removeAddressesObject(const addressee& a) const {
    if (a && a.message() == *this) a.setMessage(Message_zintar());
}
std::vector<ccAddressee> Message_zintar::ccAddresses() const {
    return readIds<ccAddressee>(
        store_, "SELECT id FROM cc_addressee WHERE message_id = ?1 ORDER BY id", id_);
}
void Message_zintar::addCcAddressesObject(const ccAddressee& a) const {
    if (a) a.setMessage(*this);
}
void Message_zintar::removeCcAddressesObject(const ccAddressee& a) const {
    if (a && a.message() == *this) a.setMessage(Message_zintar());
}
std::vector<header> Message_zintar::headers() const {
    return readIds<header>(store_, "SELECT id FROM header WHERE message_id = ?1 ORDER BY id", id_);
}
void Message_zintar::addHeadersObject(const header& h) const {
    if (h) h.setMessage(*this);
}

// The key is on the message, not on the folder, so several messages can refer to one folder. That
// is why a folder may be deleted only after counting its messages.
attachmentFolder Message_zintar::theAttachmentFolder() const {
    return readOne<attachmentFolder>(store_, "SELECT folder_id FROM message WHERE id = ?1", id_);
}
void Message_zintar::setTheAttachmentFolder(const attachmentFolder& f) const {
    link(store_, "UPDATE message SET folder_id = ?2 WHERE id = ?1", id_, f);
}
Mailbox Message_zintar::mailbox() const {
    return readOne<Mailbox>(store_, "SELECT mailbox_id FROM message WHERE id = ?1", id_);
}
void Message_zintar::setMailbox(const Mailbox& m) const {
    link(store_, "UPDATE message SET mailbox_id = ?2 WHERE id = ?1", id_, m);
}
std::vector<Message_zintar> Message_zintar::rfcmessages() const {
    return readIds<Message_zintar>(store_,
                                   "SELECT id FROM message WHERE parent_id = ?1 ORDER BY id", id_);
}
void Message_zintar::addRfcmessagesObject(const Message_zintar& m) const {
    // A message cannot become its own parent. Longer loops, such as 1 holding 2 and 2 holding 1,
    // are not refused here; deleteRfcMessages is written to end on them.
    if (m && m.rowId() != id_)
        link(store_, "UPDATE message SET parent_id = ?2 WHERE id = ?1", m.rowId(), *this);
}
void Message_zintar::removeRfcmessagesObject(const Message_zintar& m) const {
    if (!m || !store_) return;
    // The parent is tested within the UPDATE itself, so a message now attached to another one
    // keeps that link.
    auto st =
        store_->db().cached("UPDATE message SET parent_id = NULL WHERE id = ?1 AND parent_id = ?2");
    st->bind(1, m.rowId()).bind(2, id_).run();
}

// Removes a folder of message files, but only strictly inside Application Support and
// never one of Application Support's own entries ("outbound", "inbound", the store...).
void removeMessageFolder(const std::string& path, const std::string& support) {
    if (path.empty()) return;
    std::error_code ec;
    if (!paths::isStrictlyInside(path, support)) {
        log::f("not removing {}: it is not inside Application Support", path);
        return;
    }
    // Both paths are resolved before they are compared, so links and ".." do not disguise where
    // the folder lies. The first component then decides for the whole path: with support "/s", the
    // path "/s/Outbound/3" gives "Outbound/3", then "outbound", and is refused along with
    // everything else below that entry.
    fs::path rel =
        fs::weakly_canonical(path, ec).lexically_relative(fs::weakly_canonical(support, ec));
    std::string top = rel.empty() ? std::string() : rel.begin()->string();
    std::string lower = top;
    // The character is taken as unsigned because std::tolower is undefined for negative values,
    // which bytes outside ASCII can be where char is signed.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // rfind with position 0 tests the start of the name, so each entry beginning with "zintar." or
    // "net." is kept, whatever follows.
    if (lower == "outbound" || lower == "inbound" || lower.rfind("zintar.", 0) == 0 ||
        lower.rfind("net.", 0) == 0) {
        log::f("not removing {}: it belongs to the program's own files", path);
        return;
    }
    fs::remove_all(path, ec);  // removal errors are ignored
}

namespace {

// Accepts a trailing separator and any letter case: for "/s/7/Parts/" the file name is empty, so
// the last part of the parent path, "Parts", is compared instead.
bool endsInParts(const std::string& path) {
    std::string last = fs::path(path).filename().string();
    if (last.empty()) last = fs::path(path).parent_path().filename().string();
    std::transform(last.begin(), last.end(), last.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return last == "parts";
}
}  // namespace

void Message_zintar::deleteAttachmentFiles(Store& context) const {
    attachmentFolder folder = theAttachmentFolder();
    if (!folder) return;
    // The link goes first because removeWhenUnused counts the messages that refer to the folder.
    // Were this one still among them, the count could not reach 0 and the folder would stay. If
    // two messages share it, one remains after this step and the files are kept.
    setTheAttachmentFolder(attachmentFolder());
    folder.removeWhenUnused(context);
}

void Message_zintar::deleteRfcMessages(Store& context) const {
    // The list is read in full beforehand, so deleting rows in the loop does not disturb it. Each
    // pass goes down before it deletes: nested messages first, then the files, then the row. The
    // files must precede the row because the folder is found through the row's folder_id.
    for (auto& m : rfcmessages()) {
        removeRfcmessagesObject(m);
        // A message attached to an attached message goes too (unlinked first, so that
        // a chain that loops back ends).
        m.deleteRfcMessages(context);
        m.deleteAttachmentFiles(context);
        context.deleteObject(m);
    }
}

// --- address entities ---------------------------------------------------------------
ZSTR(fromAddress, "from_address", name, setName)
ZSTR(fromAddress, "from_address", emailAddress, setEmailAddress)
ZTOMESSAGE(fromAddress, "from_address")
ZSTR(addressee, "addressee", name, setName)
ZSTR(addressee, "addressee", emailAddress, setEmailAddress)
ZTOMESSAGE(addressee, "addressee")
ZSTR(ccAddressee, "cc_addressee", name, setName)
ZSTR(ccAddressee, "cc_addressee", emailAddress, setEmailAddress)
ZOPT(ccAddressee, "cc_addressee", isBCCAddress, setIsBCCAddress, bool)
ZTOMESSAGE(ccAddressee, "cc_addressee")

// --- attachmentFolder, attachment -----------------------------------------------------
ZSTR(attachmentFolder, "attachment_folder", filePath, setFilePath)
void attachmentFolder::removeWhenUnused(Store& context) const {
    if (!*this || messageCount() > 0) return;  // a forward still shares it
    // The path is read from the folder's row, so this must come before the row is deleted.
    context.removeMessageFolders(messageFolderPathsOnDisk(filePath()));
    context.deleteObject(*this);
}
// The given path comes first, followed by its parent when it ends in "parts": "/s/7/parts" gives
// "/s/7/parts" and "/s/7". Other paths come back alone. An empty path is returned as one empty
// entry, which removeMessageFolder ignores.
std::vector<std::string> messageFolderPathsOnDisk(const std::string& path) {
    std::vector<std::string> folders{path};
    if (!path.empty() && endsInParts(path)) {
        // Unpacked HTML lives in "parts" beside "file.html": the parent goes too.
        std::string parent = fs::path(path).parent_path().string();
        // With a trailing separator, parent_path() merely drops the separator: "/s/7/parts/"
        // becomes "/s/7/parts". A second step up is needed to reach "/s/7".
        if (fs::path(path).filename().empty())
            parent = fs::path(path).parent_path().parent_path().string();
        folders.push_back(parent);
    }
    return folders;
}
std::vector<attachment> attachmentFolder::attachments() const {
    return readIds<attachment>(store_, "SELECT id FROM attachment WHERE folder_id = ?1 ORDER BY id",
                               id_);
}
void attachmentFolder::addAttachmentsObject(const attachment& a) const {
    if (a) a.setFolder(*this);
}
void attachmentFolder::removeAttachmentsObject(const attachment& a) const {
    // Clears the attachment's link if it still points here; the attachment's row remains.
    if (a && a.folder() == *this) a.setFolder(attachmentFolder());
}
std::vector<Message_zintar> attachmentFolder::messages() const {
    return readIds<Message_zintar>(store_,
                                   "SELECT id FROM message WHERE folder_id = ?1 ORDER BY id", id_);
}
// Counted from the message rows on each call, so it already reflects a link cleared just before,
// as deleteAttachmentFiles needs. The count is 0 for a folder nobody refers to; the default
// applies when there is no store.
std::int64_t attachmentFolder::messageCount() const {
    return readColumn<std::int64_t>(store_, "SELECT count(*) FROM message WHERE folder_id = ?1",
                                    id_)
        .value_or(0);
}

ZSTR(attachment, "attachment", name, setName)
ZSTR(attachment, "attachment", type, setType)
attachmentFolder attachment::folder() const {
    return readOne<attachmentFolder>(store_, "SELECT folder_id FROM attachment WHERE id = ?1", id_);
}
// Changes only which folder the row belongs to; no file is moved on disk. An empty folder writes
// NULL.
void attachment::setFolder(const attachmentFolder& f) const {
    link(store_, "UPDATE attachment SET folder_id = ?2 WHERE id = ?1", id_, f);
}

}  // namespace zintar
