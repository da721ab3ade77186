/*
 * Shows the help pages in a text browser and follows their links itself. A clicked link is
 * resolved against current_, judged by history_, and then loaded, handed to the browser or
 * dropped. Whenever another page is shown, current_ and the document's base URL must change
 * together, or relative links and images would resolve against different places.
 */
#include "settings/help_vc.h"

#include <QDesktopServices>
#include <QFile>
#include <QTextDocument>
#include <QVBoxLayout>
#include <optional>

#include "platform/bundle.h"
#include "platform/log.h"

namespace zintar {

namespace {

// Help pages and their style sheet are small; anything bigger is not ours.
constexpr qint64 kMaxHelpFileBytes = 1 << 20;

// Shared by all help screens and replaceable through setOpenExternalURL; with an empty function
// web links do nothing.
std::function<void(const QUrl&)>& openExternalURL() {
    static std::function<void(const QUrl&)> open = [](const QUrl& url) {
        QDesktopServices::openUrl(url);
    };
    return open;
}

QString helpFolderOfBundle() {
    return QString::fromStdString(Bundle::main().resourcesDirectory()) + "/help";
}

// The limit is tested before reading and also bounds the read, in case the file grows in between.
// A file of exactly 1,048,576 bytes is still accepted.
std::optional<QByteArray> readHelpFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxHelpFileBytes) return std::nullopt;
    return file.read(kMaxHelpFileBytes);
}

}  // namespace

// ---- helpVC

helpVC::helpVC(const QString& helpFolder, QWidget* parent)
    : ui::ViewController(parent),
      history_(helpFolder.isEmpty() ? helpFolderOfBundle() : helpFolder) {
    setObjectName("helpVC");
    setTitle("Help");
}

void helpVC::setOpenExternalURL(std::function<void(const QUrl&)> open) {
    openExternalURL() = std::move(open);
}

void helpVC::viewDidLoad() {
    helpView_ = new ui::MailPageBrowser(this);
    helpView_->setResourceFolders({history_.folder()});
    helpView_->setObjectName("helpView");
    helpView_->setFrameShape(QFrame::NoFrame);
    helpView_->document()->setDocumentMargin(14);
    connect(helpView_, &QTextBrowser::anchorClicked, this, &helpVC::followLink);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(helpView_);

    // Not "Back": the navigation bar's Back leaves the help; this one walks its pages.
    backButton_ = new ui::BarButtonItem("Previous Page", ui::BarButtonItemStyle::Bordered, this);
    backButton_->setIconName("go-previous");
    connect(backButton_, &ui::BarButtonItem::triggered, this, &helpVC::goBack);
    contents_ = new ui::BarButtonItem("Contents", ui::BarButtonItemStyle::Bordered, this);
    connect(contents_, &ui::BarButtonItem::triggered, this, &helpVC::showIndex);
    auto* space = new ui::BarButtonItem(ui::BarButtonSystemItem::FlexibleSpace, this);
    setToolbarItems({backButton_, space, contents_});
    // Comes last because it writes to helpView_ without a null test and sets the state of the
    // Previous Page button.
    showIndex();
}

void helpVC::refreshBack() {
    if (backButton_) backButton_->setEnabled(history_.isBackEnabled());
}

void helpVC::showIndex() {
    history_.showIndex();
    current_ = history_.baseUrl();
    // Set before the text, so that relative references are resolved against the help folder when
    // the page is parsed.
    helpView_->document()->setBaseUrl(current_);
    auto bytes = readHelpFile(history_.startPagePath());
    if (bytes) {
        helpView_->setHtml(QString::fromUtf8(*bytes));
    } else {
        log::line("help: the start page cannot be read");
        helpView_->clear();
    }
    refreshBack();
}

// Reads the file before touching the view, so a page that cannot be read leaves the present one
// and its base in place.
bool helpVC::loadPage(const QUrl& url) {
    auto bytes = readHelpFile(url.toLocalFile());
    if (!bytes) {
        log::f("help: {} cannot be read", url.toString().toStdString());
        return false;
    }
    current_ = url;
    helpView_->document()->setBaseUrl(url);
    helpView_->setHtml(QString::fromUtf8(*bytes));
    // Only possible after setHtml, since the anchors belong to the new text.
    if (url.hasFragment()) helpView_->scrollToAnchor(url.fragment());
    return true;
}

void helpVC::followLink(const QUrl& link) {
    const QUrl url = HelpHistory::resolve(current_, link);
    switch (history_.shouldStartLoad(url)) {
        case HelpHistory::LinkAction::Load:
            loadPage(url);
            break;
        case HelpHistory::LinkAction::OpenInBrowser:
            if (openExternalURL()) openExternalURL()(url);
            break;
        case HelpHistory::LinkAction::Refuse:
            break;
    }
    // A page just recorded may have made going back possible.
    refreshBack();
}

void helpVC::goBack() {
    const QUrl page = history_.goBack();
    // An empty URL means that the start page is next; showIndex loads it and refreshes the button
    // itself.
    if (page.isEmpty()) {
        showIndex();
        return;
    }
    loadPage(page);
    refreshBack();
}

ui::ViewController* makeHelpScreen() {
    return new helpVC;
}

}  // namespace zintar
