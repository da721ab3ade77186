/*
 * Lists the summaries of big messages and queues requests to the server about them. The folder
 * screen keeps a sorted copy of the folder's messages for its table; choosing a row opens a
 * summary screen, in a popover on a tablet and presented on a phone. The summary goes back to its
 * folder screen for the hub, for sending and for refreshing the table. Both keep one order: the
 * request is queued first, and the local summaries are deleted and the store saved after that
 * succeeded, so a failed request loses nothing.
 */
#include "mailui/big_mail_folder_vc.h"

#include <QDateTime>
#include <QFile>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTextDocument>
#include <QUrl>
#include <QVBoxLayout>

#include "mailui/message_list.h"
#include "mailui/message_pages.h"
#include "platform/bundle.h"
#include "platform/log.h"
#include "platform/user_defaults.h"
#include "store/store.h"
#include "transfer/html_text.h"
#include "ui/alert_view.h"
#include "ui/bar_button_item.h"
#include "ui/idiom.h"
#include "ui/keyboard.h"
#include "ui/mail_page_browser.h"

namespace zintar {

namespace {

constexpr const char* kCellId = "Cell";

// Prefers the sender's name, then the address. Without a sender the text is empty, and each caller
// puts in its own replacement.
QString senderText(const Message_zintar& summary) {
    const fromAddress from = summary.fromAddressee();
    if (!from) return {};
    const std::string name = from.name();
    return QString::fromStdString(name.empty() ? from.emailAddress() : name);
}

QString sizeText(const Message_zintar& summary) {
    // A message without a size is shown as 0.
    return QString::number(static_cast<long long>(summary.messageSize().value_or(0)));
}

// The medium date and the short time ("Mar 5, 2026, 10:20 AM" in English), in local time.
QString dateAndTimeText(const Date& date) {
    // Qt counts in milliseconds here, so 90 seconds become 90000. Without a time zone argument the
    // result is in local time.
    const QDateTime when =
        QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(date.secondsSince1970 * 1000));
    return mediumDateText(when.date()) + ", " + shortTimeText(when.time());
}

QString escaped(const QString& text) {
    return QString::fromStdString(escapeHTML(text.toStdString()));
}

}  // namespace

// --- Folder ------------------------------------------------------------------------------------

bigMailFolderVC::bigMailFolderVC(AppDelegate_Shared& hub, QWidget* parent)
    : ui::ViewController(parent), hub_(hub) {
    setObjectName("bigMailFolderVC");
    setTitle("Big Mail");
}

bigMailFolderVC::~bigMailFolderVC() {
    // Closed at once, without animation, because the folder screen behind it is going away.
    if (pop_) pop_->dismissPopoverAnimated(false);
}

// Refills the list but does not reload a table already on screen; updateTable does both.
void bigMailFolderVC::setFolder(const Mailbox& folder) {
    folder_ = folder;
    rebuild();
}

// Row n of the table is element n of messages_, so a change here has to be followed by a table
// reload. Without a folder the list is empty.
void bigMailFolderVC::rebuild() {
    messages_ = folder_ ? folder_.messagesSortedByDateSent() : std::vector<Message_zintar>{};
}

void bigMailFolderVC::updateTable() {
    rebuild();
    if (tableview_) tableview_->reloadData();
}

void bigMailFolderVC::viewDidLoad() {
    tableview_ = new ui::TableView(ui::TableViewStyle::Plain, this);
    tableview_->setObjectName("tableview");
    tableview_->setDataSource(this);
    tableview_->setDelegate(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(tableview_);

    auto* sync = new ui::BarButtonItem("Sync", ui::BarButtonItemStyle::Bordered, this);
    sync->setIconName("view-refresh");
    connect(sync, &ui::BarButtonItem::triggered, this, [this] { resyncFolder(); });
    auto* purge = new ui::BarButtonItem("Purge", ui::BarButtonItemStyle::Bordered, this);
    purge->setIconName("user-trash");
    connect(purge, &ui::BarButtonItem::triggered, this, [this] { purgeServer(); });
    setToolbarItems(
        {sync, new ui::BarButtonItem(ui::BarButtonSystemItem::FlexibleSpace, this), purge});
    // setFolder may have filled messages_ before the table existed.
    tableview_->reloadData();
}

bool bigMailFolderVC::sendMessage(const std::string& subject, const std::string& text) {
    return sendMessage(subject, text, 1);
}

bool bigMailFolderVC::sendMessage(const std::string& subject, const std::string& text,
                                  int priority) {
    // For a single message the subject is its XID and the text is the command, "delete" or
    // "retrieve". For the whole folder both are the same word, "sync" or "purge". A false result
    // tells the caller to keep its summaries.
    return hub_.sendControlMessage(subject, text, priority, subject);
}

void bigMailFolderVC::showUnableToSendAlert() {
    auto* alert = new ui::AlertView("unable to send message",
                                    "The request could not be put in the outbound folder, so "
                                    "nothing was removed here. Please try again.",
                                    "Ok", {});
    alert->show();
}

void bigMailFolderVC::saveDeletion() {
    std::string error;
    Store* store = hub_.managedObjectContext();
    // A failed save is logged and not reported to the user; the caller carries on. With no store
    // the logged error text is empty.
    if (!store || !store->save(&error)) log::f("saved failed for deleting message {}", error);
}

void bigMailFolderVC::resyncFolder() {
    // Queued before anything is deleted: emptying the folder without a request on its way would
    // leave it with nothing to refill it.
    if (!sendMessage("sync", "sync")) {
        showUnableToSendAlert();
        return;
    }
    // Set for "sync" and "retrieve", the requests that ask the server to send something, and not
    // for "purge" or "delete".
    UserDefaults::standard().setBool("ServerCommandPending", true);
    auto* alert = new ui::AlertView(
        "Sync Messages",
        "A message has been queued for the server to request the contents of the entire 'big "
        "mail' folder. This folder will repopulate in the mail retrieve cycle after that.",
        "Ok", {});
    alert->show();
    deleteContents();
    updateTable();
}

void bigMailFolderVC::purgeServer() {
    auto* alert = new ui::AlertView(
        "Purge Messages",
        "Do you want to purge contents of the entire 'big mail' folder on the server?", "No",
        {"Yes"});
    QPointer<bigMailFolderVC> self(this);
    connect(alert, &ui::AlertView::clickedButtonAtIndex, this, [self](int index) {
        // "No" is button 0 and "Yes" is button 1, so any other answer leaves the folder alone. The
        // folder screen may also have been deleted while the alert was up.
        if (!self || index != 1) return;
        if (!self->sendMessage("purge", "purge")) {
            showUnableToSendAlert();
            return;
        }
        self->deleteContents();
    });
    alert->show();
}

// Deletes what messages_ lists, which is the folder as of the last rebuild. The closing
// updateTable reads the folder again, so a summary that arrived since then stays and appears in
// the table.
void bigMailFolderVC::deleteContents() {
    if (Store* store = hub_.managedObjectContext()) {
        for (const auto& m : messages_) store->deleteObject(m);
    }
    messages_.clear();
    saveDeletion();
    updateTable();
}

void bigMailFolderVC::setPop(ui::PopoverController* pop) {
    // Deleted later rather than at once, because this can run inside the popover's own dismissal
    // callback. Setting the same popover again keeps it.
    if (pop_ && pop_ != pop) pop_->deleteLater();
    pop_ = pop;
}

// On a tablet the summary is found through the popover; on a phone, where pop_ is not set, it is
// the screen presented last.
bigMailSummaryVC* bigMailFolderVC::summary() const {
    if (pop_) return qobject_cast<bigMailSummaryVC*>(pop_->contentViewController());
    return presented_;
}

void bigMailFolderVC::popoverControllerDidDismissPopover(ui::PopoverController* popover) {
    // A late notice from a popover that has already been replaced must not clear the current one.
    if (popover == pop_) setPop(nullptr);
}

QString bigMailFolderVC::detailText(const Message_zintar& summary) {
    QString sender = senderText(summary);
    if (!summary.fromAddressee()) sender = "Unknown sender";
    // Both values go into one arg call, so a "%2" inside a sender's name is not taken for a
    // placeholder. A message with neither sender nor size reads "From: Unknown sender   size:0
    // bytes".
    return QString("From: %1   size:%2 bytes").arg(sender, sizeText(summary));
}

int bigMailFolderVC::numberOfRowsInSection(ui::TableView*, int) {
    return static_cast<int>(messages_.size());
}

ui::TableViewCell* bigMailFolderVC::cellForRowAtIndexPath(ui::TableView* tableView,
                                                          ui::IndexPath indexPath) {
    auto* cell = tableView->dequeueReusableCellWithIdentifier(kCellId);
    if (!cell) cell = new ui::TableViewCell(ui::TableViewCellStyle::Subtitle, kCellId);
    // A row beyond the list gets the cell without new text instead of an access outside the
    // vector.
    if (indexPath.row < 0 || indexPath.row >= static_cast<int>(messages_.size())) return cell;
    const Message_zintar& summary = messages_[static_cast<std::size_t>(indexPath.row)];
    cell->textLabel()->setText(QString::fromStdString(summary.subjectLine()));
    cell->detailTextLabel()->setText(detailText(summary));
    return cell;
}

void bigMailFolderVC::didSelectRowAtIndexPath(ui::TableView* tableView, ui::IndexPath indexPath) {
    tableView->deselectRowAtIndexPath(indexPath, true);
    if (indexPath.row < 0 || indexPath.row >= static_cast<int>(messages_.size())) return;
    auto* vc = new bigMailSummaryVC;
    // The folder and the message have to be set before the screen is shown, since its viewDidLoad
    // builds the page from them.
    vc->setFolderVC(this);
    vc->setTheMessage(messages_[static_cast<std::size_t>(indexPath.row)]);
    if (ui::isPad()) {
        auto* popover = new ui::PopoverController(vc, this);
        // Also disposes of a popover left from an earlier row.
        setPop(popover);
        popover->setDelegate(this);
        popover->presentPopoverFromRect(tableView->rectForRowAtIndexPath(indexPath), tableView,
                                        ui::PopoverArrowDirectionAny, true);
        // Works before or after the summary's view is built, as the wish is remembered in
        // cancelHidden_.
        vc->hideCancelButton();
    } else {
        presented_ = vc;
        presentViewController(vc, true);
    }
}

void bigMailFolderVC::commitEditingStyle(ui::TableView*, ui::TableViewCellEditingStyle style,
                                         ui::IndexPath indexPath) {
    if (style != ui::TableViewCellEditingStyle::Delete || indexPath.row < 0 ||
        indexPath.row >= static_cast<int>(messages_.size()))
        return;
    // `at` has to stay valid down to the erase, so nothing between may rebuild or change
    // messages_. That is why this path saves and reloads by itself instead of calling updateTable.
    const auto at = messages_.begin() + indexPath.row;
    // The summary goes only once the server will hear of it.
    if (!sendMessage(at->XID(), "delete")) {
        log::line("can't send the delete message");
        showUnableToSendAlert();
        return;
    }
    if (Store* store = hub_.managedObjectContext()) store->deleteObject(*at);
    saveDeletion();
    messages_.erase(at);
    if (tableview_) tableview_->reloadData();
}

// --- Summary -----------------------------------------------------------------------------------

bigMailSummaryVC::bigMailSummaryVC(QWidget* parent) : ui::ViewController(parent) {
    setObjectName("bigMailSummaryVC");
    setTitle("Big Mail");
}

// Fills the bigMailHeader template with the sender, date, subject and size. If the template cannot
// be read, the result is an empty page and a log line.
QString bigMailSummaryVC::pageFor(const Message_zintar& summary, AppDelegate_Shared& hub) {
    const std::string path = Bundle::main().pathForResource("bigMailHeader", "html");
    QFile file(QString::fromStdString(path));
    if (path.empty() || !file.open(QIODevice::ReadOnly)) {
        log::f("webview load error {}", "the resource bigMailHeader.html cannot be read");
        return {};
    }
    const QString page = QString::fromUtf8(file.readAll());
    QString from = senderText(summary);
    if (!summary.fromAddressee()) {
        // A summary without a sender shows the account's name here, unlike the list, which says
        // "Unknown sender" straight away.
        const auto name = hub.accountName();
        from = name ? QString::fromStdString(*name) : QString("Unknown sender");
    }
    // The sent date is preferred and the received date stands in for it; with neither, the field
    // stays empty.
    const std::optional<Date> date =
        summary.dateSent() ? summary.dateSent() : summary.dateReceived();
    // Everything put into the page comes from received mail: escaped, never markup.
    return fillTemplate(page, {{"from_name", escaped(from)},
                               {"Date", date ? escaped(dateAndTimeText(*date)) : QString()},
                               {"Subject", escaped(QString::fromStdString(summary.subjectLine()))},
                               {"size", sizeText(summary)}});
}

void bigMailSummaryVC::viewDidLoad() {
    setContentSizeForViewInPopover(QSize(320, 460));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 8);
    webView_ = new ui::MailPageBrowser(this);
    webView_->setObjectName("webView");
    webView_->setFrameShape(QFrame::NoFrame);
    webView_->document()->setDocumentMargin(10);  // as the reader's pages
    const QString resources = QString::fromStdString(Bundle::main().resourcesDirectory());
    webView_->setResourceFolders({resources});
    log::f("request is {}", QUrl::fromLocalFile(resources + "/").toString().toStdString());
    // Relative names in the page resolve against this address. The slash at the end matters:
    // without it the last folder would be dropped when they are resolved.
    webView_->document()->setBaseUrl(QUrl::fromLocalFile(resources + "/"));
    if (theMessage_) {
        // The hub comes from the folder screen when there is one, otherwise from the shared
        // instance; without either the page stays empty.
        if (AppDelegate_Shared* hub = folderVC_ ? &folderVC_->hub() : AppDelegate_Shared::shared())
            webView_->setHtml(pageFor(theMessage_, *hub));
        log::line("web view did finish load");
    }
    layout->addWidget(webView_, 1);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(10, 0, 10, 0);
    cancelButton_ = new QPushButton("Cancel", this);
    cancelButton_->setObjectName("cancelButton");
    deleteButton_ = new QPushButton("Delete", this);
    deleteButton_->setObjectName("deleteButton");
    deleteButton_->setToolTip("Ask the server to drop this message");
    retrieveButton_ = new QPushButton("Retrieve", this);
    retrieveButton_->setObjectName("retrieveButton");
    retrieveButton_->setToolTip(
        "Ask the server to send this message with the next send and receive");
    buttons->addWidget(cancelButton_);
    buttons->addStretch(1);
    buttons->addWidget(deleteButton_);
    buttons->addWidget(retrieveButton_);
    layout->addLayout(buttons);
    connect(retrieveButton_, &QPushButton::clicked, this, [this] { retrieve(); });
    connect(deleteButton_, &QPushButton::clicked, this, [this] { deleteBigMail(); });
    connect(cancelButton_, &QPushButton::clicked, this, [this] { cancel(); });
    // Return retrieves, Escape closes.
    ui::setDefaultButton(this, retrieveButton_);
    ui::setCancelButton(this, cancelButton_);
    // Catches up with a hideCancelButton call made before the button existed.
    if (cancelHidden_) hideCancelButton();
}

void bigMailSummaryVC::hideCancelButton() {
    cancelHidden_ = true;
    if (cancelButton_) cancelButton_->hide();
}

void bigMailSummaryVC::retrieve() {
    // Goes out with priority 2, against 1 for a deletion, and marks a server command as pending.
    request("retrieve", 2, true, "unable to send message to retrieve the bigmail message?");
}

void bigMailSummaryVC::deleteBigMail() {
    request("delete", 1, false, "unable to send purge message?");
}

// The common path of both buttons: check that the summary still exists, queue the request, then
// delete the summary, save, refresh the folder's table and close. If queuing fails, the summary
// and this screen stay, so the user can try again.
void bigMailSummaryVC::request(const std::string& text, int priority, bool setsPending,
                               const char* failureLog) {
    if (!folderVC_) return;
    Store* store = folderVC_->hub().managedObjectContext();
    if (!store || !store->exists(theMessage_)) {
        // The summary went meanwhile (a sync or a purge): nothing to ask for.
        close();
        return;
    }
    // The XID is what names the message to the server, so it is read while the summary still
    // exists.
    if (!folderVC_->sendMessage(theMessage_.XID(), text, priority)) {
        log::line(failureLog);
        bigMailFolderVC::showUnableToSendAlert();
        return;
    }
    if (setsPending) UserDefaults::standard().setBool("ServerCommandPending", true);
    // The local summary goes for a retrieval as well as for a deletion.
    store->deleteObject(theMessage_);
    std::string error;
    if (!store->save(&error)) log::f("saved failed for deleting message {}", error);
    // The folder's list still holds the deleted summary until it is rebuilt here.
    folderVC_->updateTable();
    close();
}

// Leaves the summary in the folder and sends no request.
void bigMailSummaryVC::cancel() {
    dismissViewControllerAnimated(true);
}

void bigMailSummaryVC::close() {
    if (ui::isPad() && folderVC_ && folderVC_->pop()) {
        folderVC_->pop()->dismissPopoverAnimated(true);
        // Clears the folder's pointer and schedules the popover's deletion for the event loop, so
        // the button handler that led here can still return.
        folderVC_->setPop(nullptr);
    } else {
        cancel();
    }
}

}  // namespace zintar
