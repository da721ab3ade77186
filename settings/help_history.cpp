/*
 * Sorts the links of the help viewer into pages to load, web links and refusals, and keeps the
 * list of visited pages for going back. A link is made absolute by resolve, then judged by
 * shouldStartLoad, which also records it.
 */
#include "settings/help_history.h"

#include <QDir>
#include <QFileInfo>

#include "platform/log.h"
#include "platform/paths.h"

namespace zintar {

HelpHistory::HelpHistory(const QString& helpFolder) {
    const QFileInfo info(helpFolder);
    // The canonical path is empty for a folder that does not exist; the cleaned absolute path then
    // stands in.
    folder_ = info.canonicalFilePath().isEmpty() ? QDir::cleanPath(info.absoluteFilePath())
                                                 : info.canonicalFilePath();
    // The final slash matters: without it "a.html" would resolve beside the help folder, not
    // inside it.
    base_ = QUrl::fromLocalFile(folder_ + "/");
}

QString HelpHistory::startPagePath() const {
    return folder_ + "/index.html";
}

QUrl HelpHistory::resolve(const QUrl& from, const QUrl& link) {
    return link.isRelative() ? from.resolved(link) : link;
}

bool HelpHistory::isInsideHelp(const QUrl& url) const {
    if (!url.isLocalFile()) return false;
    const QString path = url.toLocalFile();
    return paths::isStrictlyInside(path.toStdString(), folder_.toStdString()) &&
           QFileInfo(path).isFile();
}

HelpHistory::LinkAction HelpHistory::shouldStartLoad(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    if (scheme == "http" || scheme == "https") {
        log::f("help: {} opens in the browser", url.toString().toStdString());
        return LinkAction::OpenInBrowser;
    }
    if (!isInsideHelp(url)) {
        log::f("help: a link to {} was refused: it is not a page of the help",
               url.toString().toStdString());
        return LinkAction::Refuse;
    }
    // A page is recorded once; a folder that ends in ".app" (the bundle the start page
    // is loaded from on a phone) never is.
    if (!url.fileName().contains(".app", Qt::CaseInsensitive) && !pages_.contains(url)) {
        pages_.append(url);
    }
    return LinkAction::Load;
}

void HelpHistory::showIndex() {
    pages_.clear();
}

QUrl HelpHistory::goBack() {
    // With pages A and B this returns A; the next call empties the list and returns an empty URL.
    if (!pages_.isEmpty()) pages_.removeLast();
    if (pages_.isEmpty()) {
        showIndex();
        return {};
    }
    return pages_.last();
}

}  // namespace zintar
