#pragma once
// The message reader: the header page (sender, recipients, date, subject) above
// the body page, both in browsers that run no script and fetch nothing from the
// network. Links in the pages open attachments in the attachment viewer or hand
// them to another application, and open attached messages in a further reader.
// The toolbar gives "Message options" (print, reply, reply all, forward), move
// to the Trash, move to another mailbox, and hiding the header.
#include <QPointer>
#include <QSet>

class QMenu;

#include "mailui/message_pages.h"
#include "mailui/select_folder_vc.h"
#include "ui/alert_view.h"
#include "ui/mail_page_browser.h"
#include "ui/view_controller.h"

namespace zintar {

class mailFolderVC;

// A page of the reader: takes its pictures and style sheets by the reader's rules and
// hands the links of the page back as their original targets.
class ReaderPageBrowser : public ui::MailPageBrowser {
    Q_OBJECT
  public:
    ReaderPageBrowser(const MessagePages& pages, QWidget* parent = nullptr);

    // Shows the page with its links rewritten (the stored page stays as it is).
    void showPage(const QString& page);
    const DisplayPage& shownPage() const { return shown_; }
    // As high as its content, without scrolling (the header).
    void setFitsContent(bool fits);

    QVariant loadResource(int type, const QUrl& name) override;

    // The context menu at a point of the viewport: the standard one, led by "Open" on a link
    // of the page (an attachment, a picture, an attached message).
    QMenu* contextMenuAt(const QPoint& viewportPos);

  signals:
    // A link of the page was clicked; the target as the page wrote it.
    void linkClicked(const QString& target);

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

  private:
    void fitHeight();
    // Pictures wider than the page are shown scaled down to its width, never enlarged.
    void fitImages();

    const MessagePages& pages_;
    DisplayPage shown_;
    bool fits_ = false;
    int fittedWidth_ = -1;
    QSet<QString> refused_;  // each refusal is logged once
};

class theMessageVC : public ui::ViewController, public FolderPickerTarget {
    Q_OBJECT
  public:
    explicit theMessageVC(AppDelegate_Shared& hub, QWidget* parent = nullptr);
    ~theMessageVC() override;

    // Binds the message, marks it read and builds both pages.
    void setTheMessage(const Message_zintar& message);
    Message_zintar theMessage() const { return pages_.theMessage(); }
    void setFolderVC(mailFolderVC* folderVC);
    mailFolderVC* folderVC() const;

    const QString& headerHTML() const { return pages_.headerHTML(); }
    const QString& bodyHTML() const { return pages_.bodyHTML(); }
    const MessagePages& pages() const { return pages_; }
    ReaderPageBrowser* headerView() const { return headerView_; }
    ReaderPageBrowser* bodyView() const { return bodyView_; }
    ui::BarButtonItem* hideButton() const { return hideButton_; }
    ui::ActionSheet* optionsSheet() const { return sheet_; }

    // Shows the pages in the two views.
    void loadHTML();

    // Toolbar actions.
    void messageCommands();
    void moveToTrash();
    void moveToFolder();
    void hideHeader();
    void moveMessageToFolder(const Mailbox& mailbox) override;

    // The options.
    void printMessage();
    void replyWithAll(bool all);
    void forwardMessage();
    void didChooseCommand(int command);

    // Follows a link of the pages by the reader's rules.
    void followLink(const QString& target);

    void viewDidLoad() override;
    void viewDidAppear(bool animated) override;

  private:
    void openAttachment(const LinkAction& action);
    void close();

    AppDelegate_Shared& hub_;
    MessagePages pages_;
    QPointer<QObject> folderVC_;
    ReaderPageBrowser* headerView_ = nullptr;
    ReaderPageBrowser* bodyView_ = nullptr;
    QWidget* separator_ = nullptr;
    ui::BarButtonItem* hideButton_ = nullptr;
    QPointer<ui::ActionSheet> sheet_;
};

}  // namespace zintar
