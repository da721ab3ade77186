#pragma once
// The help viewer: the program's own help pages in a text browser that runs
// no script, fetches nothing from the network and takes resources only from
// the help folder, with Previous Page back through the pages reached by links
// and Contents for the start page. Web links open in the user's browser; links
// that leave the help are refused. A thin view over HelpHistory.
#include <QPointer>
#include <functional>

#include "settings/help_history.h"
#include "ui/mail_page_browser.h"
#include "ui/view_controller.h"

namespace zintar {

class helpVC : public ui::ViewController {
    Q_OBJECT
  public:
    // The help pages of the bundle ("help" in the resources) unless a folder is given.
    explicit helpVC(const QString& helpFolder = {}, QWidget* parent = nullptr);

    HelpHistory& history() { return history_; }
    ui::MailPageBrowser* helpView() const { return helpView_; }
    // The page shown, against which its links resolve.
    QUrl currentUrl() const { return current_; }
    ui::BarButtonItem* backButton() const { return backButton_; }
    ui::BarButtonItem* contentsButton() const { return contents_; }

    // Shows the start page ("index.html") and empties the history.
    void showIndex();
    void goBack();
    // A link on the page shown was followed.
    void followLink(const QUrl& link);

    // How web links reach the user's browser (tests record them).
    static void setOpenExternalURL(std::function<void(const QUrl&)> open);

    void viewDidLoad() override;

  private:
    // Shows a page of the help; false when it cannot be read.
    bool loadPage(const QUrl& url);
    void refreshBack();

    HelpHistory history_;
    ui::MailPageBrowser* helpView_ = nullptr;
    QUrl current_;
    QPointer<ui::BarButtonItem> backButton_;
    QPointer<ui::BarButtonItem> contents_;
};

// What the main menu opens from its "%@ Help" row.
ui::ViewController* makeHelpScreen();

}  // namespace zintar
