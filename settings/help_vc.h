#pragma once
// The help viewer: the program's own help pages in a text browser that runs
// no script and fetches nothing from the network, with Back through the pages
// reached by links and Contents for the start page. Web links open in the
// user's browser; links that leave the help are refused. A thin view over
// HelpHistory.
#include <QPointer>
#include <QTextBrowser>
#include <functional>

#include "settings/help_history.h"
#include "ui/view_controller.h"

namespace zintar {

// The browser of the help: serves pages, style sheets and images only from the help
// folder.
class HelpBrowser : public QTextBrowser {
    Q_OBJECT
  public:
    HelpBrowser(const HelpHistory& history, QWidget* parent = nullptr);
    // The page shown, against which relative links and resources resolve.
    QUrl currentUrl() const { return current_; }
    void setCurrentUrl(const QUrl& url) { current_ = url; }
    QVariant loadResource(int type, const QUrl& name) override;

  private:
    const HelpHistory& history_;
    QUrl current_;
};

class helpVC : public ui::ViewController {
    Q_OBJECT
  public:
    // The help pages of the bundle ("help" in the resources) unless a folder is given.
    explicit helpVC(const QString& helpFolder = {}, QWidget* parent = nullptr);

    HelpHistory& history() { return history_; }
    HelpBrowser* helpView() const { return helpView_; }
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
    HelpBrowser* helpView_ = nullptr;
    QPointer<ui::BarButtonItem> backButton_;
    QPointer<ui::BarButtonItem> contents_;
};

// What the main menu opens from its "%@ Help" row.
ui::ViewController* makeHelpScreen();

}  // namespace zintar
