#include "ui/mail_page_browser.h"

#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTextDocument>

#include "platform/log.h"
#include "platform/paths.h"

namespace zintar::ui {

MailPageBrowser::MailPageBrowser(QWidget* parent) : QTextBrowser(parent) {
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setReadOnly(true);
}

QVariant MailPageBrowser::refusedResource(int type) {
    if (type != QTextDocument::ImageResource) return QByteArray("");
    QImage blank(1, 1, QImage::Format_ARGB32);
    blank.fill(Qt::transparent);
    return blank;
}

QVariant MailPageBrowser::loadResource(int type, const QUrl& name) {
    QUrl url = name;
    if (url.isRelative()) {
        // The document's base URL goes before the first folder. The slash added to the folder
        // matters: without it, a.png against /x/mail would resolve to /x/a.png.
        const QUrl base = document()->baseUrl();
        if (base.isValid() && !base.isEmpty())
            url = base.resolved(name);
        else if (!folders_.isEmpty())
            url = QUrl::fromLocalFile(folders_.first() + "/").resolved(name);
    }
    // A URL of another scheme, such as http, leaves the path empty and is refused below.
    const QString path = url.isLocalFile() ? url.toLocalFile() : QString();
    bool inside = false;
    if (!path.isEmpty()) {
        for (const QString& folder : folders_) {
            if (paths::isStrictlyInside(path.toStdString(), folder.toStdString())) {
                inside = true;
                break;
            }
        }
    }
    // A refusal must still be an answer: on a null value or an empty image the document
    // and its image handler go and read the file themselves.
    const QVariant nothing = refusedResource(type);
    if (!inside) {
        log::f("resource refused: {}", name.toString().toStdString());
        return nothing;
    }
    QFile file(path);
    // A directory is turned away here; a file of exactly the limit is still read.
    if (!QFileInfo(path).isFile() || file.size() > kMaxResourceBytes ||
        !file.open(QIODevice::ReadOnly)) {
        log::f("resource not loaded: {}", name.toString().toStdString());
        return nothing;
    }
    QByteArray bytes = file.readAll();
    if (type == QTextDocument::StyleSheetResource || type == QTextDocument::HtmlResource)
        return QString::fromUtf8(bytes);
    return bytes;
}

}  // namespace zintar::ui
