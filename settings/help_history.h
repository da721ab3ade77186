#pragma once
// The logic of the help viewer, without widgets: where the help pages live,
// where a link leads, whether the viewer may follow it, and the history that
// its Back button walks. The start page is loaded from its text and never
// enters the history; a page reached by a link enters it once, in the order
// first reached. The screen (helpVC) is a thin view over it.
#include <QList>
#include <QString>
#include <QUrl>

namespace zintar {

class HelpHistory {
  public:
    // The folder of the help pages. Links may only lead to files inside it.
    explicit HelpHistory(const QString& helpFolder);

    const QString& folder() const { return folder_; }
    // The folder as a URL ending in "/": the start page's base.
    QUrl baseUrl() const { return base_; }
    // "index.html" in the folder.
    QString startPagePath() const;

    enum class LinkAction {
        Load,           // a page of the help: the viewer shows it
        OpenInBrowser,  // a web link: the user's browser opens it
        Refuse,         // anything else (outside the folder, missing, another scheme)
    };
    // `link` as written on the page shown at `from`, made absolute.
    static QUrl resolve(const QUrl& from, const QUrl& link);
    // Whether the URL names an existing file inside the help folder (links resolved).
    bool isInsideHelp(const QUrl& url) const;
    // The viewer is about to load `url`: records a page of the help in the history and
    // says what to do. Refusals are logged.
    LinkAction shouldStartLoad(const QUrl& url);

    // The start page is shown: the history is emptied.
    void showIndex();
    // Back: drops the page shown; returns the page to show now, or an empty URL for the
    // start page (the history is then empty).
    QUrl goBack();
    bool isBackEnabled() const { return !pages_.isEmpty(); }
    const QList<QUrl>& pages() const { return pages_; }

  private:
    QString folder_;  // canonical path
    QUrl base_;
    QList<QUrl> pages_;
};

}  // namespace zintar
