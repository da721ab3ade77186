/*
 * Keeps one mail draft as an ordered list of fields plus a body, and turns typed text, picked
 * files and photos into tokens in those fields. The model makes itself the delegate of the fields
 * it adds: typing arrives through the textField callbacks, a finished address goes through
 * addRecipient, and the cell callbacks keep the To count that decides whether the draft can be
 * sent. Attachments lie in a folder that is either a stored message's or the draft's own; before
 * files are added or removed, a folder that another message also uses is exchanged for a new one.
 * A draft ends in send or saveTo, which hand it to storeDraft, or in exitWithoutSaving, which
 * removes what the draft left on disk.
 */
#include "mailui/compose_model.h"

#include <algorithm>
#include <filesystem>

#include "platform/log.h"
#include "platform/paths.h"
#include "store/app_delegate_shared.h"
#include "store/store.h"

namespace zintar {

namespace fs = std::filesystem;

namespace {

// The attachment field is built from the same class as the recipient fields, so the tag, not the
// type, tells them apart.
bool isRecipientTag(int tag) {
    return tag == ComposeField::kTo || tag == ComposeField::kCc || tag == ComposeField::kBcc;
}

std::string lastPathComponent(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Entries of a recipient list: split at ",", ";" and line ends that stand outside
// double quotes and angle brackets, so "Doe, Jo" <jo@x.org> stays one entry.
QStringList splitRecipientList(const QString& text) {
    QStringList parts;
    QString current;
    // Quotes and bracket depth carry over from character to character. An unclosed quote or "<"
    // therefore keeps the rest of the text in one entry.
    bool quoted = false;
    int angle = 0;
    for (const QChar c : text) {
        if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && c == '<') {
            ++angle;
        } else if (!quoted && c == '>' && angle > 0) {
            // A ">" with no "<" open leaves the depth at 0, so the commas after it still split.
            --angle;
        } else if (!quoted && angle == 0 && (c == ',' || c == ';' || c == '\n' || c == '\r')) {
            parts << current;
            current.clear();
            // The separator itself belongs to neither entry.
            continue;
        }
        current += c;
    }
    parts << current;
    return parts;
}

// The typed text closes angle brackets: it holds "<" and ">", the first ">" more than
// two characters after the first "<".
bool closesBrackets(const QString& text) {
    const auto open = text.indexOf('<');
    const auto close = text.indexOf('>');
    // "<ab>" passes with a distance of 3, "<a>" fails with 2, and a ">" standing before the "<"
    // gives a negative distance and fails too.
    return open >= 0 && close >= 0 && close - open > 2;
}

bool isValidRecipient(const QString& text) {
    return emailAddress::containsValidEmailAddress(text.toStdString());
}

// The names of the folder's files, for telling whether a new file's name is free.
std::vector<QString> fileNamesIn(const std::string& folder) {
    std::vector<QString> names;
    std::error_code ec;
    // Errors go to ec instead of being thrown. A folder that is missing gives an empty list, and
    // an error on the way ends the walk with the names read so far.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(QString::fromStdString(it->path().filename().string()));
    return names;
}

// A new file never takes a name that differs from one in its folder only in letter case:
// here they are two files, but where the mail is saved or opened they are often one.
bool nameTaken(const std::vector<QString>& names, const std::string& name) {
    const QString wanted = QString::fromStdString(name);
    return std::any_of(names.begin(), names.end(), [&](const QString& n) {
        return n.compare(wanted, Qt::CaseInsensitive) == 0;
    });
}

// A folder for the draft's files is recorded in the store before it is made: a kill before
// the message is stored leaves it for the next start to remove, and the start-up removes
// nothing that no record names.
bool makeRecordedFolder(AppDelegate_Shared& hub, const std::string& path) {
    Store* moc = hub.managedObjectContext();
    std::string error = "no mail store";
    // Only the folder's own name is recorded, not its full path. With no store the call is skipped
    // and the log shows the text set above.
    if (!moc || !moc->recordUnfinishedFolders({fs::path(path).filename().string()}, &error)) {
        log::f("can't record the folder for attachments: {}", error);
        return false;
    }
    return paths::ensureDirectory(path);
}

// The record of a folder that is gone again.
void forgetRecordedFolder(AppDelegate_Shared& hub, const std::string& path) {
    Store* moc = hub.managedObjectContext();
    std::error_code ec;
    // The record stays while anything is still at the path, so a folder whose removal failed can
    // be removed at the next start. symlink_status does not follow links, so a link with no target
    // counts as present.
    if (!moc || fs::exists(fs::symlink_status(path, ec))) return;
    moc->forgetUnfinishedFolder(fs::path(path).filename().string());
    std::string error;
    if (!moc->save(&error)) {
        log::f("can't let go of the folder's record: {}", error);
        // Without the rollback the dropped record would stay behind as an unsaved change and go
        // out with a later save.
        moc->rollback();
    }
}
}  // namespace

QString RecipientToken::name() const {
    return QString::fromStdString(address_.name().value_or(std::string()));
}

ComposeModel::ComposeModel(AppDelegate_Shared& hub) : hub_(hub), title_("New Message") {
    // To and Subject exist from the start. The cc, bcc and attachment fields are added with their
    // first token.
    addField(std::make_shared<ui::myMessageRecipientField>("To:", true, ComposeField::kTo), 0);
    addField(std::make_shared<ui::myMessageSubjectField>("Subject:", false, ComposeField::kSubject),
             1);
}

ComposeModel::~ComposeModel() {
    // Field views may outlive the model inside their screen: they must not call back.
    for (const auto& f : fields_) f->model().setDelegate(nullptr);
}

void ComposeModel::addField(std::shared_ptr<ui::myMessageField> field, std::size_t position) {
    field->model().setDelegate(this);
    // A position past the end appends: with two fields, 5 becomes 2.
    position = std::min(position, fields_.size());
    fields_.insert(fields_.begin() + static_cast<std::ptrdiff_t>(position), std::move(field));
}

// The pointer is owned by fields_ and is null when the draft has no such field, which is normal
// for cc, bcc and attachments.
ui::myMessageField* ComposeModel::fieldWithTag(int tag) const {
    for (const auto& f : fields_) {
        if (f->fieldTag() == tag) return f.get();
    }
    return nullptr;
}

// --- Recipients ----------------------------------------------------------------------------

void ComposeModel::addRecipient(const emailAddress& address, int index) {
    if (!isRecipientTag(index)) {
        log::f("addRecipient: no recipient field {}", index);
        return;
    }
    if (!fieldWithTag(index)) {
        // The tag serves as the position in the list as well. To is made in the constructor, so
        // the only titles needed here are cc and bcc.
        addField(std::make_shared<ui::myMessageRecipientField>(
                     index == ComposeField::kCc ? "cc:" : "bcc:", false, index),
                 static_cast<std::size_t>(index));
        // The observer hears of the new field before its first token goes in.
        if (observer_) observer_->composeFieldsChanged();
    }
    // Nothing is counted here; the To count and the modified flag change in
    // textFieldDidAddCellAtIndex.
    fieldWithTag(index)->model().addCellWithObject(std::make_shared<RecipientToken>(address));
}

std::vector<emailAddress> ComposeModel::recipients(int tag) const {
    std::vector<emailAddress> out;
    for (const auto& f : fields_) {
        if (f->fieldTag() != tag) continue;
        for (const auto& object : f->model().cells()) {
            // Cells that hold some other kind of object are passed over.
            if (auto* token = dynamic_cast<const RecipientToken*>(object.get()))
                out.push_back(token->address());
        }
    }
    return out;
}

bool ComposeModel::takeRecipientList(ui::TokenFieldModel& field, const QString& text) {
    QStringList rest;
    bool took = false;
    for (const QString& part : splitRecipientList(text)) {
        const QString entry = part.trimmed();
        if (entry.isEmpty()) continue;
        if (isValidRecipient(entry)) {
            addRecipient(emailAddress(entry.toStdString()), field.tag());
            took = true;
        } else {
            rest << entry;
        }
    }
    // When no entry was valid the text is left exactly as it was, so the caller can let the edit
    // go through unchanged.
    if (took) field.setText(rest.join(", "));
    return took;
}

bool ComposeModel::textFieldShouldChangeCharacters(ui::TokenFieldModel* field, int start,
                                                   int length, const QString& replacement) {
    // True lets the field make the edit itself; false means the edit is dropped or has been dealt
    // with here.
    if (!isRecipientTag(field->tag())) return true;
    // The text as it would be after the edit, built on a copy because the field has not changed
    // yet.
    QString prospective = field->text();
    prospective.replace(start, length, replacement);
    // A pasted list of addresses gives a token for each valid one.
    if (replacement.size() > 1 && splitRecipientList(replacement).size() > 1 &&
        takeRecipientList(*field, prospective))
        return false;
    const bool separator = replacement == " " || replacement == ",";
    // Ordinary typing goes through without a check; an address is looked for after a space or
    // comma, or once the brackets are closed.
    if (!separator && !closesBrackets(prospective)) return true;
    QString examined = prospective;
    if (separator) examined = QString(field->text()).replace(start, length, QString());
    // A separator with nothing before it (typed right after a token) separates nothing:
    // it would only end up at the front of the next recipient's name.
    if (separator && examined.trimmed().isEmpty()) return false;
    if (!isValidRecipient(examined)) return true;
    addRecipient(emailAddress(examined.trimmed().toStdString()), field->tag());
    // The token now stands for the text. Returning false keeps the typed character from landing in
    // the emptied field.
    field->setText(QString());
    return false;
}

void ComposeModel::textFieldDidBeginEditing(int tag) {
    const ui::myMessageField* f = fieldWithTag(tag);
    // The text at the start is kept with its tag, replacing an earlier start, for
    // textFieldDidEndEditing to compare against.
    editingStart_.emplace(tag, f ? f->model().text() : QString());
}

void ComposeModel::textFieldDidEndEditing(int tag) {
    ui::myMessageField* f = fieldWithTag(tag);
    // The desktop gives a field the keyboard when the screen opens: only a change counts.
    const bool changed = !editingStart_ || editingStart_->first != tag || !f ||
                         editingStart_->second != f->model().text();
    editingStart_.reset();
    // An end without a matching start counts as a change. The comparison is made before the text
    // is taken, since taking it empties the field.
    if (changed) isModified_ = true;
    if (isRecipientTag(tag) && f) takeTypedRecipients(f->model());
}

void ComposeModel::takeTypedRecipients(ui::TokenFieldModel& field) {
    const QString text = field.text();
    if (text.trimmed().isEmpty()) return;
    // The whole text is tried as one address first and split as a list only if that fails. Text
    // that fails both ways stays in the field, where typedRecipientText finds it.
    if (isValidRecipient(text)) {
        addRecipient(emailAddress(text.trimmed().toStdString()), field.tag());
        field.setText(QString());
    } else {
        takeRecipientList(field, text);
    }
}

// Gives the first recipient field, in screen order, that still holds typed text. After
// takeTypedRecipients that means text which is not an address.
std::optional<std::pair<int, QString>> ComposeModel::typedRecipientText() const {
    for (const auto& f : fields_) {
        const QString text = f->model().text().trimmed();
        if (isRecipientTag(f->fieldTag()) && !text.isEmpty()) return std::pair(f->fieldTag(), text);
    }
    return std::nullopt;
}

// The next field in screen order; the last field and an unknown tag both give no value.
std::optional<int> ComposeModel::tagAfterField(int tag) const {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (fields_[i]->fieldTag() != tag) continue;
        if (i + 1 < fields_.size()) return fields_[i + 1]->fieldTag();
        return std::nullopt;
    }
    return std::nullopt;
}

void ComposeModel::textFieldDidAddCellAtIndex(ui::TokenFieldModel* field, int) {
    // Only To is counted, so a draft with nothing but cc or bcc recipients does not become
    // sendable. Additions and removals must both come through these callbacks or the count drifts.
    if (field->tag() == ComposeField::kTo) ++addressCount_;
    isModified_ = true;
    updateSendCommand();
}

void ComposeModel::textFieldDidRemoveCellAtIndex(ui::TokenFieldModel* field, int) {
    if (field->tag() == ComposeField::kTo) --addressCount_;
    isModified_ = true;
    updateSendCommand();
}

void ComposeModel::textFieldDidChangeText(ui::TokenFieldModel* field) {
    if (field->tag() == ComposeField::kTo) updateSendCommand();
}

void ComposeModel::updateSendCommand() {
    const ui::myMessageField* to = fieldWithTag(ComposeField::kTo);
    // Typed To text enables sending before it is a token; whether it is an address is settled in
    // send.
    const bool sendable = addressCount_ > 0 || (to && !to->model().text().trimmed().isEmpty());
    // The observer is told only when the state flips, not on each keystroke.
    if (sendable == isSendable_) return;
    isSendable_ = sendable;
    if (observer_) observer_->composeSendableChanged(sendable);
}

// --- Subject, body, title ------------------------------------------------------------------

QString ComposeModel::subject() const {
    ui::myMessageField* f = fieldWithTag(ComposeField::kSubject);
    return f ? f->model().text() : QString();
}

void ComposeModel::setSubject(const QString& subject) {
    // The modified flag is not set here, unlike for text the user edits.
    if (ui::myMessageField* f = fieldWithTag(ComposeField::kSubject)) f->model().setText(subject);
}

void ComposeModel::setBody(const QString& body) {
    body_ = body;
    // The view has to be told, since this text did not come from it. textViewDidChange is the
    // opposite way: the view already shows the text, so only the draft is updated and marked
    // modified.
    if (observer_) observer_->composeBodyChanged();
}

void ComposeModel::textViewDidChange(const QString& body) {
    body_ = body;
    isModified_ = true;
    updateSendCommand();
}

void ComposeModel::setTitle(const QString& title) {
    title_ = title;
    if (observer_) observer_->composeTitleChanged();
}

QString ComposeModel::sendButtonTitle(bool pad) const {
    // An index that was never set compares unequal, so the draft then gets one of the sending
    // titles.
    if (folderMailboxIndex_ == MailboxIndex::kOutbox) return "Save";
    return pad ? "Send to Outbox" : "To Outbox";
}

// --- Attachments ---------------------------------------------------------------------------

void ComposeModel::setTheFolder(const attachmentFolder& folder) {
    if (folder) {
        theFolder_ = DraftFolder{folder.filePath(), folder};
    } else {
        // With no folder here, the next added file or photo makes a new one.
        theFolder_.reset();
    }
}

bool ComposeModel::createUUIDDirectory() {
    const std::string path = hub_.createUUIDDirectory();
    // Kept even if the folder cannot be made: the attach methods fall back on this path, and
    // exitWithoutSaving uses it to drop the record.
    createdDirectory_ = path;
    if (!makeRecordedFolder(hub_, path)) {
        log::line("can't create folder for attachments");
        return false;
    }
    // The empty stored part marks the folder as the draft's own, which exitWithoutSaving checks
    // before it removes the whole folder.
    theFolder_ = DraftFolder{path, attachmentFolder()};
    return true;
}

ui::TokenFieldModel* ComposeModel::attachmentField() const {
    // Only the last field is looked at, which relies on addAttachmentToken appending the
    // attachment field at the end.
    ui::myMessageField* field = fields_.empty() ? nullptr : fields_.back().get();
    return field && field->fieldTag() == ComposeField::kAttachments ? &field->model() : nullptr;
}

bool ComposeModel::folderIsShared() const {
    if (!theFolder_ || !theFolder_->stored) return false;
    for (const Message_zintar& m : theFolder_->stored.messages()) {
        // A folder used by theMessage_ alone is not shared, and its files may be changed in place.
        if (m != theMessage_) return true;
    }
    return false;
}

bool ComposeModel::takeOwnFolderIfShared(std::string* error) {
    // True means the draft may now change its folder, either because nobody shares it or because
    // the move worked.
    return !folderIsShared() || takeOwnFolder(error);
}

bool ComposeModel::takeOwnFolder(std::string* error) {
    // theFolder_ must hold a value with a stored part here; folderIsShared has checked both before
    // the call.
    const std::string oldPath = theFolder_->filePath;
    const std::string newPath = hub_.createUUIDDirectory();
    auto fail = [&](const std::string& why) {
        log::f("can't give the message a folder of its own: {}", why);
        std::error_code ec;
        // The folder goes first, because forgetRecordedFolder keeps the record while the folder
        // exists. theFolder_ and the tokens are not yet changed at any point that can fail, so the
        // draft stays as it was.
        fs::remove_all(newPath, ec);
        forgetRecordedFolder(hub_, newPath);
        if (error) *error = why;
        return false;
    };
    if (!makeRecordedFolder(hub_, newPath)) return fail("the folder cannot be made");
    // Each file of the shared folder that a token shows: a hard link in the new folder (a
    // copy where the file system refuses the link). A file that is missing has nothing to
    // link; its token still moves with the others.
    ui::TokenFieldModel* field = attachmentField();
    std::vector<std::pair<int, std::string>> moved;
    const auto tokens = field ? field->cellViews() : std::vector<ui::TokenCell>();
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const auto* file = dynamic_cast<const ui::FileToken*>(tokens[i].object.get());
        if (!file) continue;
        const fs::path source(file->path().toStdString());
        // Tokens for files outside the old folder keep their paths.
        if (source.parent_path() != fs::path(oldPath)) continue;
        const std::string target = newPath + "/" + source.filename().string();
        std::error_code ec;
        if (fs::symlink_status(source, ec).type() == fs::file_type::regular) {
            // A hard link is a second name for the same data, so deleting it from the new folder
            // leaves the shared message's file in place.
            fs::create_hard_link(source, target, ec);
            std::string copyError;
            if (ec && !paths::atomicCopyFile(source.string(), target, false, &copyError))
                return fail(source.filename().string() + " cannot be copied: " + copyError);
        }
        moved.emplace_back(static_cast<int>(i), target);
    }
    // Tokens are switched only after every file is in place. Each replacement keeps the number of
    // cells, so the collected indexes stay right.
    for (const auto& [index, target] : moved)
        field->replaceCellObject(index,
                                 std::make_shared<ui::FileToken>(QString::fromStdString(target)));
    // The types must be read before theFolder_ is replaced below, since the new folder has no
    // stored entries to ask.
    takenOverTypes_.clear();
    for (const attachment& entry : theFolder_->stored.attachments())
        takenOverTypes_.emplace_back(entry.name(), entry.type());
    // The draft now owns the new folder: leaving without storing removes it whole, and
    // nothing is deleted from the shared one.
    theFolder_ = DraftFolder{newPath, attachmentFolder()};
    createdDirectory_ = newPath;
    // These entries belong to the shared folder; left in the list, exitWithoutSaving would delete
    // them from the store.
    deletedAttachments_.clear();
    return true;
}

bool ComposeModel::textFieldShouldDeleteAttachment(ui::TokenFieldModel*, int) {
    std::string error;
    // The move comes before the deletion, so the token being deleted already names the file in the
    // draft's own folder.
    if (takeOwnFolderIfShared(&error)) return true;
    if (observer_)
        observer_->composeAttachmentNotDeleted(
            "The attachment could not be deleted without touching the message it came from (" +
            error + ").");
    return false;
}

void ComposeModel::addAttachmentToken(const std::string& path, bool deletable) {
    ui::myMessageField* field = fields_.empty() ? nullptr : fields_.back().get();
    if (!field || field->fieldTag() != ComposeField::kAttachments) {
        auto attachments =
            std::make_shared<ui::myMessageRecipientField>("", false, ComposeField::kAttachments);
        // Only this composer's own attachment field counts (another composer may be open).
        deletedAttachmentObserver_ = NotificationCenter::defaultCenter().addObserver(
            ui::kDeletedAttachmentNotification, &attachments->model(),
            [this](const Notification& n) {
                didDeleteAttachment(n.userInfo["filePath"].toString());
            });
        // Added at the very end, where attachmentField and the test above look for it.
        addField(attachments, fields_.size());
        field = attachments.get();
        if (observer_) observer_->composeFieldsChanged();
    }
    // The cell shows the bare file name while the token keeps the full path.
    field->model().addCellWithText(QString::fromStdString(lastPathComponent(path)),
                                   std::make_shared<ui::FileToken>(QString::fromStdString(path)),
                                   deletable);
}

void ComposeModel::addToAttachmentField(const std::string& path) {
    addAttachmentToken(path, true);
    isModified_ = true;
    // Marks the file as brought in by this draft, so exitWithoutSaving can delete it and
    // didSelectDocument can recognise it.
    newAttachments_.push_back(path);
}

void ComposeModel::addStoredAttachment(const std::string& path, bool deletable) {
    // The path is not entered in newAttachments_: the file belongs to a stored message and must
    // survive leaving without saving.
    addAttachmentToken(path, deletable);
}

ComposeModel::AttachResult ComposeModel::didSelectDocument(const std::string& source) {
    AttachResult result;
    const std::string name = lastPathComponent(source);
    std::error_code ec;
    if (fs::is_directory(source, ec)) {
        log::f("can't attach \"{}\": it is a folder", name);
        result.outcome = AttachOutcome::IsFolder;
        result.reason = "\"" + name + "\" is a folder. Only files can be attached.";
        return result;
    }
    // This may change theFolder_, so it has to come before the target path is worked out.
    if (!takeOwnFolderIfShared(&result.reason)) {
        result.outcome = AttachOutcome::CopyFailed;
        return result;
    }
    if (!theFolder_) createUUIDDirectory();
    const std::string folder = theFolder_ ? theFolder_->filePath : createdDirectory_;
    std::string target = folder + "/" + name;
    // The same document picked again replaces this composer's earlier copy; a file of the
    // stored message with that name, or with a name that differs only in letter case, stays,
    // and the copy takes a free name beside it.
    const bool ours =
        std::find(newAttachments_.begin(), newAttachments_.end(), target) != newAttachments_.end();
    if (const auto names = fileNamesIn(folder); !ours && nameTaken(names, name)) {
        const fs::path p(name);
        // Numbering starts at 2: "Report.pdf" beside a stored "report.pdf" becomes "Report-2.pdf",
        // then "Report-3.pdf". Only the last extension is kept apart, so "a.tar.gz" becomes
        // "a.tar-2.gz".
        for (int i = 2;; ++i) {
            const std::string free =
                p.stem().string() + "-" + std::to_string(i) + p.extension().string();
            if (!nameTaken(names, free)) {
                target = folder + "/" + free;
                break;
            }
        }
    }
    std::string error;
    if (!paths::atomicCopyFile(source, target, true, &error)) {
        log::f("can't copy file? {}: {}", name, error);
        result.outcome = AttachOutcome::CopyFailed;
        result.reason = "\"" + name + "\" could not be copied: " + error;
        return result;
    }
    // The token is added only once the file is in place, so a failed copy leaves the fields as
    // they were.
    addToAttachmentField(target);
    result.path = target;
    return result;
}

std::string ComposeModel::nextImageFileName() const {
    const std::string folder = theFolder_ ? theFolder_->filePath : createdDirectory_;
    const auto names = fileNamesIn(folder);
    // The lowest free number is taken, so gaps are filled again: with only "image2.jpg" present
    // the result is "image1.jpg". "IMAGE1.JPG" counts as taking number 1.
    for (int i = 1;; ++i) {
        std::string name = "image" + std::to_string(i) + ".jpg";
        if (!nameTaken(names, name)) return name;
    }
}

ComposeModel::AttachResult ComposeModel::attachPhoto(const PickedImage& photo,
                                                     const ResampleSettings& settings) {
    AttachResult result;
    if (!takeOwnFolderIfShared(&result.reason)) {
        result.outcome = AttachOutcome::WriteFailed;
        return result;
    }
    // The folder must be settled before the name is chosen, because nextImageFileName looks for
    // free names in it.
    if (!theFolder_) createUUIDDirectory();
    const std::string folder = theFolder_ ? theFolder_->filePath : createdDirectory_;
    const std::string path = folder + "/" + nextImageFileName();
    switch (writePickedPhoto(photo, settings, QString::fromStdString(path))) {
        case PhotoWrite::NoImage:
            result.outcome = AttachOutcome::NoImage;
            result.reason = "The photo could not be read as an image.";
            return result;
        case PhotoWrite::WriteFailed:
            result.outcome = AttachOutcome::WriteFailed;
            result.reason = "The photo could not be written to the message's folder.";
            return result;
        case PhotoWrite::Written:
            break;
    }
    addToAttachmentField(path);
    result.path = path;
    return result;
}

// Paths come in the order of the tokens, for stored and newly added files alike.
std::vector<std::string> ComposeModel::attachmentPaths() const {
    std::vector<std::string> out;
    for (const auto& f : fields_) {
        if (f->fieldTag() != ComposeField::kAttachments) continue;
        for (const auto& object : f->model().cells()) {
            if (auto* file = dynamic_cast<const ui::FileToken*>(object.get()))
                out.push_back(file->path().toStdString());
        }
    }
    return out;
}

void ComposeModel::didDeleteAttachment(const std::string& path) {
    std::erase(newAttachments_, path);
    // A folder without a stored part has no entries in the store to mark.
    if (!theFolder_ || !theFolder_->stored) return;
    // Names are compared exactly: "Report.pdf" and "report.pdf" are two files.
    const std::string name = lastPathComponent(path);
    auto matches = [&](const attachment& a) { return a.name() == name; };
    auto isDeleted = [&](const attachment& a) {
        return std::find(deletedAttachments_.begin(), deletedAttachments_.end(), a) !=
               deletedAttachments_.end();
    };
    std::vector<attachment> entries = theFolder_->stored.attachments();
    // Entries in savedAttachments_ are searched as well as those the stored folder lists.
    entries.insert(entries.end(), savedAttachments_.begin(), savedAttachments_.end());
    for (const attachment& entry : entries) {
        if (matches(entry) && !isDeleted(entry)) {
            deletedAttachments_.push_back(entry);
            // One deletion marks one entry. If two entries have the same name, a second deletion
            // finds the first already marked and takes the other.
            return;
        }
    }
}

// --- Cancel --------------------------------------------------------------------------------

ComposeModel::CancelStep ComposeModel::cancel() const {
    // This only picks the next step; files and store stay untouched until exitWithoutSaving.
    return isModified_ ? CancelStep::AskWhatToDo : CancelStep::Close;
}

void ComposeModel::exitWithoutSaving() {
    const std::string support = paths::applicationSupportDirectory();
    std::error_code ec;
    const bool ownFolder = !createdDirectory_.empty() && theFolder_ &&
                           theFolder_->filePath == createdDirectory_ && !theFolder_->stored;
    // The whole folder goes only if the draft made it, still uses it and no stored folder is
    // attached. The path must also lie below the support directory, so a wrong path cannot take
    // other files along.
    if (ownFolder && paths::isStrictlyInside(createdDirectory_, support)) {
        fs::remove_all(createdDirectory_, ec);
    } else {
        // In any other folder just the files this draft added are removed, and the rest stay.
        for (const auto& path : newAttachments_) {
            if (paths::isStrictlyInside(path, support)) fs::remove(path, ec);
        }
    }
    newAttachments_.clear();
    // This follows the removal because the record is dropped only when the folder is gone.
    if (!createdDirectory_.empty()) forgetRecordedFolder(hub_, createdDirectory_);
    createdDirectory_.clear();
    // The files deleted here are gone: their entries leave the stored message's folder, or
    // the message would fail when its batch is built.
    Store* moc = hub_.managedObjectContext();
    if (moc && !deletedAttachments_.empty()) {
        // Deleting a token only marked its entry; the store's entries are removed here, in one
        // save.
        for (const attachment& entry : deletedAttachments_) moc->deleteObject(entry);
        std::string error;
        if (!moc->save(&error)) {
            log::f("can't remove the deleted attachments' entries: {}", error);
            moc->rollback();
        }
    }
    // The lists and the created path end up empty, so a second call finds nothing more to remove.
    deletedAttachments_.clear();
}

// --- Storing -------------------------------------------------------------------------------

ComposeModel::StoreResult ComposeModel::send() {
    // What is typed in each recipient field counts as at the end of its editing (the walk
    // is over a copy of the list, since taking the text adds tokens).
    const auto fields = fields_;
    for (const auto& f : fields) {
        if (isRecipientTag(f->fieldTag())) takeTypedRecipients(f->model());
    }
    // Valid addresses are tokens by now, so what is left is text the user must correct. The first
    // such field stops the sending before anything is stored.
    if (auto typed = typedRecipientText()) {
        const auto& [tag, text] = *typed;
        // Named in full up to a length an alert can show.
        constexpr int kShown = 60;
        // Text of 61 characters or more is cut to 59 plus an ellipsis, which makes 60; text of
        // exactly 60 is shown whole.
        const QString shown = text.size() > kShown ? text.left(kShown - 1) + QChar(0x2026) : text;
        // The title's colon is cut off: "To:" becomes "To".
        const std::string field = fieldWithTag(tag)->title().chopped(1).toStdString();
        StoreResult result;
        // The tag tells the caller which field holds the text.
        result.notAnAddress = tag;
        result.error = "\"" + shown.toStdString() + "\" in the " + field +
                       " field is not a valid e-mail address. Correct it or delete it, then send "
                       "again.";
        log::f("not sent: the {} field holds text that is not an address", field);
        return result;
    }
    return storeDraft(hub_.fetchMailboxAtIndex(MailboxIndex::kOutbox), MessageStatus::kOutbox);
}

ComposeModel::StoreResult ComposeModel::saveTo(const Mailbox& mailbox) {
    // No status is given, and typed recipient text is neither turned into tokens nor checked first
    // as in send, so a half-typed address does not hold up saving at this point.
    return storeDraft(mailbox, std::nullopt);
}

}  // namespace zintar
