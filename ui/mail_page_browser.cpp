#include "ui/mail_page_browser.h"

#include <QFile>
#include <QFileInfo>
#include <QTextDocument>

#include "platform/log.h"
#include "platform/paths.h"

namespace zintar::ui {

MailPageBrowser::MailPageBrowser(QWidget* parent) : QTextBrowser(parent) {
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setReadOnly(true);
}

QVariant MailPageBrowser::loadResource(int type, const QUrl& name) {
    QUrl url = name;
    if (url.isRelative()) {
        const QUrl base = document()->baseUrl();
        if (base.isValid() && !base.isEmpty())
            url = base.resolved(name);
        else if (!folders_.isEmpty())
            url = QUrl::fromLocalFile(folders_.first() + "/").resolved(name);
    }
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
    if (!inside) {
        log::f("resource refused: {}", name.toString().toStdString());
        return {};
    }
    QFile file(path);
    if (!QFileInfo(path).isFile() || file.size() > kMaxResourceBytes ||
        !file.open(QIODevice::ReadOnly)) {
        log::f("resource not loaded: {}", name.toString().toStdString());
        return {};
    }
    QByteArray bytes = file.readAll();
    if (type == QTextDocument::StyleSheetResource || type == QTextDocument::HtmlResource)
        return QString::fromUtf8(bytes);
    return bytes;
}

}  // namespace zintar::ui
