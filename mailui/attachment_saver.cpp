#include "mailui/attachment_saver.h"

#include <sys/stat.h>

#include <QFileInfo>
#include <cerrno>
#include <cstring>

#include "platform/log.h"
#include "platform/paths.h"
#include "ui/alert_view.h"

namespace zintar {

AttachmentSaver::AttachmentSaver(QWidget* view, QObject* parent) : QObject(parent), view_(view) {}

QString AttachmentSaver::documentsDirectory() {
    return QString::fromStdString(paths::documentsDirectory());
}

void AttachmentSaver::refuse(const QString& message) {
    auto* alert = new ui::AlertView("Attachment not saved", message, "Ok", {});
    alert->show();
    emit failed();
    emit finished();
}

void AttachmentSaver::save(const QString& sourcePath) {
    // The name comes from mail: it may only name one entry right inside Documents.
    const QString name = sourcePath.section('/', -1);
    if (name.isEmpty() || name == "." || name == ".." || name.contains('/') ||
        name.contains(QChar(0))) {
        log::f("attachment not saved: \"{}\" is not a usable file name", name.toStdString());
        refuse("The attachment has no usable file name.");
        return;
    }
    const std::string support = paths::applicationSupportDirectory();
    if (!paths::isStrictlyInside(sourcePath.toStdString(), support) ||
        !QFileInfo(sourcePath).isFile()) {
        log::f("attachment not saved: {} is not a file of the application", name.toStdString());
        refuse(QString("\"%1\" is not an attachment of your mail.").arg(name));
        return;
    }
    const QString destination = documentsDirectory() + "/" + name;
    struct stat st {};
    if (::lstat(destination.toStdString().c_str(), &st) == 0) {
        log::line("file exists");
        if (sheet_) return;
        sheet_ = new ui::ActionSheet("The file already exists, do you want to replace it?",
                                     "Cancel", "Replace", {}, this);
        connect(sheet_, &ui::ActionSheet::clickedButtonAtIndex, this,
                [this, sourcePath, destination](int index) {
                    if (index == 0)
                        copy(sourcePath, destination, true);
                    else
                        emit finished();
                });
        sheet_->showInView(view_);
        return;
    }
    copy(sourcePath, destination, false);
}

void AttachmentSaver::copy(const QString& source, const QString& destination, bool replace) {
    const QString name = destination.section('/', -1);
    struct stat st {};
    if (replace && ::lstat(destination.toStdString().c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        // A folder of the user's is never removed to make room for an attachment.
        log::f("file delete error is {} is a folder", name.toStdString());
        refuse(
            QString("\"%1\" is a folder in your Documents folder and was not replaced.").arg(name));
        return;
    }
    std::string error;
    if (!paths::atomicCopyFile(source.toStdString(), destination.toStdString(), replace, &error)) {
        const int reason = errno;
        log::f("file save error is {}", error);
        refuse(QString("\"%1\" could not be saved in your Documents folder (%2).")
                   .arg(name, QString::fromLocal8Bit(std::strerror(reason))));
        return;
    }
    emit saved(destination);
    emit finished();
}

}  // namespace zintar
