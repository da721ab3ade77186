/*
 * Shows one message as two HTML pages, a header sized to its content above a scrolling body, and
 * carries out the commands on it. MessagePages supplies the markup and decides which resources a
 * page can load and what a clicked link does; ReaderPageBrowser displays a page, scales its
 * pictures to the width and reports link targets. With a message list set, replying, forwarding
 * and the refresh after a move go through that list; without one the reader opens the composer
 * itself. Moves from the trash button and from the folder picker meet in moveMessageToFolder().
 */
#include "mailui/the_message_vc.h"

#include <QContextMenuEvent>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QImage>
#include <QMenu>
#include <QPrinter>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>
#include <cmath>

#include "mailui/mail_folder_vc.h"
#include "mailui/message_rules.h"
#include "mailui/open_in.h"
#include "mailui/print_support.h"
#include "mailui/webview_for_attachment.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "ui/alert_view.h"
#include "ui/navigation_controller.h"

namespace zintar {

// --- A page ----------------------------------------------------------------------------------

ReaderPageBrowser::ReaderPageBrowser(const MessagePages& pages, QWidget* parent)
    : ui::MailPageBrowser(parent), pages_(pages) {
    // The page's margin (a body margin reaches only the page's first block).
    document()->setDocumentMargin(10);
    // Links in the displayed HTML are looked up in shown_, the page as last displayed; one without
    // a target there is ignored.
    connect(this, &QTextBrowser::anchorClicked, this, [this](const QUrl& link) {
        if (const auto target = shown_.targetOf(link)) emit linkClicked(*target);
    });
}

void ReaderPageBrowser::showPage(const QString& page) {
    setResourceFolders(pages_.resourceFolders());
    shown_ = displayPage(page);
    setHtml(shown_.html);
    // Forgets the last fitted width, or fitImages() would return early for a new page shown at the
    // same width.
    fittedWidth_ = -1;
    fitImages();
    if (fits_) fitHeight();
}

namespace {
// The size a picture asks for: its width and height attributes, else its own.
constexpr int kNaturalWidth = QTextFormat::UserProperty + 1;
constexpr int kNaturalHeight = QTextFormat::UserProperty + 2;
}  // namespace

void ReaderPageBrowser::fitImages() {
    // A viewport 400 pixels wide with the margin of 10 leaves 400 - 20 - 4 = 376 pixels.
    const int room = viewport()->width() - 2 * static_cast<int>(document()->documentMargin()) - 4;
    // A change of height alone ends here, and so does the resize that fitHeight() causes.
    if (room <= 0 || room == fittedWidth_) return;
    fittedWidth_ = room;
    QTextCursor cursor(document());
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (!fragment.isValid() || !fragment.charFormat().isImageFormat()) continue;
            QTextImageFormat image = fragment.charFormat().toImageFormat();
            // The natural size is noted before the picture is first scaled; after that width() and
            // height() hold the scaled size and could not bring the picture back when the window
            // widens.
            if (!image.hasProperty(kNaturalWidth)) {
                QSizeF natural(image.width(), image.height());
                if (natural.width() <= 0 || natural.height() <= 0) {
                    const QVariant r =
                        loadResource(QTextDocument::ImageResource, QUrl(image.name()));
                    QImage picture = r.value<QImage>();
                    // The resource can come as a decoded image or as the file's bytes.
                    if (picture.isNull()) picture.loadFromData(r.toByteArray());
                    // Nothing is noted for a picture that cannot be read, so the next fit at
                    // another width tries it again.
                    if (picture.isNull()) continue;
                    // The missing side follows the picture's proportions: for a picture of 200 by
                    // 100, a height of 50 alone gives a width of 100, and a width of 50 alone
                    // gives a height of 25.
                    if (natural.width() <= 0 && natural.height() > 0)
                        natural.setWidth(picture.width() * natural.height() / picture.height());
                    else if (natural.width() <= 0)
                        natural = picture.size();
                    if (natural.height() <= 0)
                        natural.setHeight(picture.height() * natural.width() / picture.width());
                }
                image.setProperty(kNaturalWidth, natural.width());
                image.setProperty(kNaturalHeight, natural.height());
            }
            const double width = image.doubleProperty(kNaturalWidth);
            const double height = image.doubleProperty(kNaturalHeight);
            // Pictures are shrunk to the room but not enlarged past their natural size: 800 by 600
            // in a room of 376 becomes 376 by 282, and gets its 800 back once there is room.
            const double shown = std::min<double>(width, room);
            if (width <= 0 || qFuzzyCompare(image.width(), shown)) continue;
            image.setWidth(shown);
            image.setHeight(height * shown / width);
            cursor.setPosition(fragment.position());
            cursor.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
            cursor.setCharFormat(image);
        }
    }
}

QMenu* ReaderPageBrowser::contextMenuAt(const QPoint& viewportPos) {
    const QPoint scrolled(horizontalScrollBar()->value(), verticalScrollBar()->value());
    // createStandardContextMenu() takes document coordinates, hence the scroll offset, while
    // anchorAt() takes viewport ones.
    QMenu* menu = createStandardContextMenu(viewportPos + scrolled);
    const auto target = shown_.targetOf(QUrl(anchorAt(viewportPos)));
    if (target) {
        auto* open = new QAction("Open", menu);
        connect(open, &QAction::triggered, this, [this, t = *target] { emit linkClicked(t); });
        menu->insertAction(menu->actions().value(0), open);
        if (menu->actions().size() > 1) menu->insertSeparator(menu->actions().value(1));
        menu->setDefaultAction(open);
    }
    return menu;
}

void ReaderPageBrowser::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = contextMenuAt(event->pos());
    // popup() returns at once, so the menu has to delete itself when it closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

void ReaderPageBrowser::setFitsContent(bool fits) {
    fits_ = fits;
    const Qt::ScrollBarPolicy policy = fits ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded;
    setVerticalScrollBarPolicy(policy);
    setHorizontalScrollBarPolicy(policy);
    if (fits) fitHeight();
}

void ReaderPageBrowser::fitHeight() {
    // The width comes first, because the height depends on where the lines wrap.
    document()->setTextWidth(viewport()->width());
    const int height = static_cast<int>(std::ceil(document()->size().height())) + 2 * frameWidth();
    // Setting the height brings another resizeEvent(), which calls this again; the comparison ends
    // that cycle.
    if (height != this->height()) setFixedHeight(height);
}

void ReaderPageBrowser::resizeEvent(QResizeEvent* event) {
    ui::MailPageBrowser::resizeEvent(event);
    // Pictures come before the height, since scaling them changes how tall the page is.
    fitImages();
    if (fits_) fitHeight();
}

QVariant ReaderPageBrowser::loadResource(int type, const QUrl& name) {
    const std::optional<QString> path = pages_.resourcePath(name);
    if (!path) {
        const QString key = name.toString();
        // A page can ask for the same name many times; the set keeps the log to one line per name.
        if (!refused_.contains(key)) {
            refused_.insert(key);
            log::f("resource refused, it is not the message's own: {}", key.toStdString());
        }
        return refusedResource(type);
    }
    return ui::MailPageBrowser::loadResource(type, QUrl::fromLocalFile(*path));
}

// --- The reader ------------------------------------------------------------------------------

theMessageVC::theMessageVC(AppDelegate_Shared& hub, QWidget* parent)
    : ui::ViewController(parent), hub_(hub), pages_(hub) {
    setObjectName("theMessageVC");
}

theMessageVC::~theMessageVC() {
    if (sheet_) sheet_->deleteLater();
}

void theMessageVC::setTheMessage(const Message_zintar& message) {
    // An empty message leaves the present one in place. Before the view is loaded a message is
    // just stored, and viewDidAppear() draws it.
    if (!message) return;
    pages_.setTheMessage(message);
    const std::string subject = message.subjectLine();
    setTitle(subject.empty() ? QString("No subject") : QString::fromStdString(subject));
    if (isViewLoaded()) loadHTML();
}

void theMessageVC::setFolderVC(mailFolderVC* folderVC) {
    folderVC_ = folderVC;
}

mailFolderVC* theMessageVC::folderVC() const {
    // Null when no list was set, for instance in a reader opened from a search or for an attached
    // message.
    return qobject_cast<mailFolderVC*>(folderVC_.data());
}

void theMessageVC::viewDidLoad() {
    headerView_ = new ReaderPageBrowser(pages_, this);
    headerView_->setObjectName("headerView");
    headerView_->setFrameShape(QFrame::NoFrame);
    // The header shows whole, without scroll bars, at the height of its content; the body, added
    // with stretch 1, takes the rest and scrolls.
    headerView_->setFitsContent(true);
    headerView_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    separator_ = new QFrame(this);
    static_cast<QFrame*>(separator_)->setFrameShape(QFrame::HLine);
    separator_->setObjectName("separator");
    bodyView_ = new ReaderPageBrowser(pages_, this);
    bodyView_->setObjectName("bodyView");
    bodyView_->setFrameShape(QFrame::NoFrame);
    for (ReaderPageBrowser* view : {headerView_, bodyView_})
        connect(view, &ReaderPageBrowser::linkClicked, this, &theMessageVC::followLink);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(headerView_);
    layout->addWidget(separator_);
    layout->addWidget(bodyView_, 1);

    auto* options = new ui::BarButtonItem("Options", ui::BarButtonItemStyle::Bordered, this);
    options->setIconName("mail-reply-all");
    connect(options, &ui::BarButtonItem::triggered, this, [this] { messageCommands(); });
    auto* trash = new ui::BarButtonItem(ui::BarButtonSystemItem::Trash, this);
    connect(trash, &ui::BarButtonItem::triggered, this, [this] { moveToTrash(); });
    auto* move = new ui::BarButtonItem("Move", ui::BarButtonItemStyle::Bordered, this);
    move->setIconName("folder-move");
    connect(move, &ui::BarButtonItem::triggered, this, [this] { moveToFolder(); });
    hideButton_ = new ui::BarButtonItem("Hide", ui::BarButtonItemStyle::Bordered, this);
    connect(hideButton_, &ui::BarButtonItem::triggered, this, [this] { hideHeader(); });
    const auto space = [this] {
        return new ui::BarButtonItem(ui::BarButtonSystemItem::FlexibleSpace, this);
    };
    setToolbarItems({options, space(), trash, space(), move, space(), hideButton_});
}

void theMessageVC::viewDidAppear(bool) {
    // Back from the viewer or a further reader the page stays where the user left it.
    if (headerView_->shownPage().html.isEmpty() && bodyView_->shownPage().html.isEmpty())
        loadHTML();
}

void theMessageVC::loadHTML() {
    if (!headerView_) return;
    headerView_->showPage(pages_.headerHTML());
    bodyView_->showPage(pages_.bodyHTML());
}

// --- Links -----------------------------------------------------------------------------------

void theMessageVC::followLink(const QString& target) {
    const LinkAction action = pages_.actionForLink(target);
    switch (action.kind) {
        case LinkAction::Kind::None:
            return;
        case LinkAction::Kind::ScrollToAnchor:
            // Anchors are looked for in the body, even when the link was clicked in the header.
            bodyView_->scrollToAnchor(action.anchor);
            return;
        case LinkAction::Kind::AttachedMessage: {
            ui::NavigationController* nav = navigationController();
            if (!nav) return;
            // No message list is set on this reader, so its replies and forwards open the composer
            // from there.
            auto* reader = new theMessageVC(hub_);
            reader->setTheMessage(action.message);
            nav->pushViewController(reader, true);
            return;
        }
        case LinkAction::Kind::Viewer:
            openAttachment(action);
            return;
        case LinkAction::Kind::OpenIn:
            openInOrOfferSave(this, action.path, action.typeIdentifier);
            return;
    }
}

void theMessageVC::openAttachment(const LinkAction& action) {
    ui::NavigationController* nav = navigationController();
    if (!nav) return;
    const QUrl file = QUrl::fromLocalFile(action.path);
    auto* viewer = new webviewForAttachment;
    viewer->setTheRequest(file);
    nav->pushViewController(viewer, true);
    // With Data the viewer is given the bytes and the MIME type from the action. A file that is
    // too large or cannot be opened falls through to the request below.
    if (action.load == LinkAction::Load::Data) {
        QFile bytes(action.path);
        // A file too large to read whole goes by request: the viewer says it is too large.
        if (bytes.size() <= AttachmentWebView::kMaxShownBytes && bytes.open(QIODevice::ReadOnly)) {
            viewer->webView()->loadData(bytes.readAll(), action.mimeType);
            return;
        }
    }
    viewer->webView()->loadRequest(file);
}

// --- Options ---------------------------------------------------------------------------------

void theMessageVC::messageCommands() {
    if (sheet_) return;
    const bool canPrint = printing::isPrintingAvailable();
    QStringList buttons;
    if (canPrint) buttons << "Print";
    buttons << "Reply"
            << "Reply All"
            << "Forward";
    auto* sheet = new ui::ActionSheet("Message options", "Cancel", {}, buttons);
    sheet_ = sheet;
    QPointer<theMessageVC> self(this);
    // With Print offered, Reply has index 1 and stays command 1; without it Reply has index 0 and
    // becomes 0 + 1 = 1. canPrint is captured so that the index is read against the buttons this
    // sheet was built with.
    connect(sheet, &ui::ActionSheet::didDismissWithButtonIndex, this, [self, canPrint](int index) {
        // Without "Print" the buttons count from "Reply".
        const int command = index + (canPrint ? 0 : 1);
        // The reader can be destroyed during the half second, which the QPointer catches.
        mainQueue().after(0.5, [self, command] {
            if (self) self->didChooseCommand(command);
        });
    });
    sheet->showInView(this);
}

void theMessageVC::didChooseCommand(int command) {
    switch (command) {
        case 0:
            printMessage();
            break;
        case 1:
            replyWithAll(false);
            break;
        case 2:
            replyWithAll(true);
            break;
        case 3:
            forwardMessage();
            break;
        default:
            break;  // Cancel
    }
}

void theMessageVC::replyWithAll(bool all) {
    const Message_zintar message = theMessage();
    if (mailFolderVC* list = folderVC()) {
        list->reply(message, all);
        return;
    }
    // Without a list behind it (an attached message, a search result) the reader
    // opens the composer itself.
    if (ui::NavigationController* nav = navigationController()) {
        MessageComposer* composer = makeComposer(hub_);
        nav->pushViewController(composer->viewController(), true);
        composer->reply(message, all);
    }
}

void theMessageVC::forwardMessage() {
    const Message_zintar message = theMessage();
    if (mailFolderVC* list = folderVC()) {
        list->forward(message);
        return;
    }
    if (ui::NavigationController* nav = navigationController()) {
        MessageComposer* composer = makeComposer(hub_);
        nav->pushViewController(composer->viewController(), true);
        composer->forward(message);
    }
}

void theMessageVC::printMessage() {
    const QString jobName = QString::fromStdString(theMessage().subjectLine());
    // The job can run after this method has returned, once the print dialog is accepted, so the
    // renderer holds the reader weakly.
    QPointer<theMessageVC> self(this);
    printing::print(this, jobName, [self](QPrinter& printer, QString& error) {
        if (!self) {
            error = "the reader was closed";
            return false;
        }
        // The page printed takes its pictures by the reader's rules, like the shown pages.
        ReaderPageBrowser page(self->pages_);
        // A browser that is never put on screen builds the document; it lives until
        // printTextDocument() returns, which is as long as the copy made there needs the original.
        page.showPage(self->pages_.printMarkup());
        return printing::printTextDocument(*page.document(), printer, error);
    });
}

// --- Moving and the header -------------------------------------------------------------------

void theMessageVC::moveToTrash() {
    // An ordinary move with Trash as the target, so the batch refusal and the refresh of the list
    // apply here too.
    moveMessageToFolder(trashMailbox(hub_, Mail()));
}

void theMessageVC::moveToFolder() {
    ui::NavigationController* nav = navigationController();
    if (!nav) return;
    auto* picker = new selectFolderVC(hub_);
    // The picker answers through moveMessageToFolder(), which also takes it off the stack.
    picker->setMessageView(this);
    nav->pushViewController(picker, true);
}

void theMessageVC::moveMessageToFolder(const Mailbox& mailbox) {
    // InBatch keeps the reader open and explains why; Moved refreshes the list and closes the
    // reader; another result closes it without a refresh.
    const auto result = pages_.moveMessageToFolder(mailbox);
    if (result == MessagePages::MoveResult::InBatch) {
        // The reader stays (the folder picker goes back to it), and says why.
        if (ui::NavigationController* nav = navigationController();
            nav && nav->topViewController() != this)
            nav->popToViewController(this, true);
        auto* alert = new ui::AlertView(
            "Can't move", QString::fromStdString(deleteRefusal(theMessage()).value_or("")), "Ok",
            {});
        alert->show();
        return;
    }
    if (result == MessagePages::MoveResult::Moved) {
        if (mailFolderVC* list = folderVC()) list->updateTable();
    }
    close();
}

void theMessageVC::close() {
    // The reader goes, with the folder picker above it: the list shows again.
    ui::NavigationController* nav = navigationController();
    if (!nav) return;
    const QList<ui::ViewController*> stack = nav->viewControllers();
    // In a stack of folders, list, reader and picker the reader is at 2, and popping to 1 removes
    // the picker with it. At 0 nothing lies below to go back to, and -1 means the reader is not in
    // the stack.
    const qsizetype at = stack.indexOf(this);
    if (at > 0) nav->popToViewController(stack[at - 1], true);
}

void theMessageVC::hideHeader() {
    // The button's title doubles as the state: "Hide" means the header is showing, so the text
    // must match the one given in viewDidLoad().
    const bool hide = hideButton_->title() == "Hide";
    headerView_->setVisible(!hide);
    separator_->setVisible(!hide);
    hideButton_->setTitle(hide ? "Show" : "Hide");
}

}  // namespace zintar
