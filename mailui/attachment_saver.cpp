/*
 * Copies a mail attachment into the Documents folder or to a place the user picks. save and saveAs
 * both begin with checkedName and end in copy, with a question or a file dialog between where one
 * is needed. Refusals go through refuse, which shows the alert. Listeners get either saved or
 * failed, each followed by finished; a cancelled question or dialog gives finished alone.
 */
#include "mailui/attachment_saver.h"

#include <sys/stat.h>

#include <QDir>
#include <QFileInfo>
#include <cerrno>
#include <cstring>

#include "platform/log.h"
#include "platform/paths.h"
#include "ui/alert_view.h"
#include "ui/file_dialog.h"

namespace zintar {

AttachmentSaver::AttachmentSaver(QWidget* view, QObject* parent) : QObject(parent), view_(view) {}

QString AttachmentSaver::documentsDirectory() {
    return QString::fromStdString(paths::documentsDirectory());
}

// Logging is left to the caller, which knows the technical reason; the message here is for the
// user.
void AttachmentSaver::refuse(const QString& message) {
    auto* alert = new ui::AlertView("Attachment not saved", message, "Ok", {});
    alert->show();
    emit failed();
    emit finished();
}

std::optional<QString> AttachmentSaver::checkedName(const QString& sourcePath) {
    // The name comes from mail: it may only name one entry right inside a folder.
    const QString name = sourcePath.section('/', -1);
    // A path ending in a slash gives an empty name, while "." and ".." would stand for a folder. A
    // null character would end the C string given to lstat early, so a different name would be
    // checked.
    if (name.isEmpty() || name == "." || name == ".." || name.contains('/') ||
        name.contains(QChar(0))) {
        log::f("attachment not saved: \"{}\" is not a usable file name", name.toStdString());
        refuse("The attachment has no usable file name.");
        return std::nullopt;
    }
    const std::string support = paths::applicationSupportDirectory();
    // The path must lie below the data folder, and a folder in there is refused as well, since
    // isFile is false for it.
    if (!paths::isStrictlyInside(sourcePath.toStdString(), support) ||
        !QFileInfo(sourcePath).isFile()) {
        log::f("attachment not saved: {} is not a file of the application", name.toStdString());
        refuse(QString("\"%1\" is not an attachment of your mail.").arg(name));
        return std::nullopt;
    }
    return name;
}

void AttachmentSaver::save(const QString& sourcePath) {
    const std::optional<QString> name = checkedName(sourcePath);
    if (!name) return;
    const QString destination = documentsDirectory() + "/" + *name;
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link whose target is gone still counts as a
    // taken name and the user is asked.
    if (::lstat(destination.toStdString().c_str(), &st) == 0) {
        log::line("file exists");
        // One question at a time: the open sheet keeps answering for the file it was opened for.
        if (sheet_) return;
        sheet_ =
            new ui::ActionSheet("The file already exists, do you want to replace it?", "Cancel",
                                "Replace", {QString::fromUtf8("Save As\u2026")}, this);
        // The keyboard starts on the answer that loses nothing.
        sheet_->setDefaultButtonIndex(sheet_->cancelButtonIndex());
        // Read now and captured by value, so the handler does not depend on sheet_ still being set
        // when the answer comes.
        const int replace = sheet_->destructiveButtonIndex();
        const int elsewhere = sheet_->firstOtherButtonIndex();
        connect(sheet_, &ui::ActionSheet::clickedButtonAtIndex, this,
                [this, sourcePath, destination, replace, elsewhere](int index) {
                    if (index == replace) {
                        copy(sourcePath, destination, true);
                    } else if (index == elsewhere) {
                        saveAs(sourcePath);
                    } else {
                        emit finished();
                    }
                });
        sheet_->showInView(view_);
        return;
    }
    // The name was free and nobody was asked, so replacing is not allowed here.
    copy(sourcePath, destination, false);
}

void AttachmentSaver::saveAs(const QString& sourcePath) {
    const std::optional<QString> name = checkedName(sourcePath);
    if (!name) return;
    // The dialog may answer after the saver has been deleted; the QPointer is null by then and the
    // answer is dropped.
    QPointer<AttachmentSaver> self(this);
    ui::openFileDialog(
        view_, QString::fromUtf8("Save Attachment As\u2026"), ui::FileDialogMode::Save,
        ui::userDocumentsLocation(),
        [self, sourcePath](const QString& destination) {
            if (!self) return;
            // An empty path means that the user closed the dialog without choosing.
            if (destination.isEmpty()) {
                emit self->finished();
                return;
            }
            // The dialog asked before naming an existing file.
            self->copy(sourcePath, QDir::cleanPath(destination), true);
        },
        *name);
}

void AttachmentSaver::copy(const QString& source, const QString& destination, bool replace) {
    // Taken from the destination, because after "Save As" the file may have a name other than the
    // attachment's.
    const QString name = destination.section('/', -1);
    const QString folder = QFileInfo(destination).absolutePath();
    struct stat st {};
    if (replace && ::lstat(destination.toStdString().c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        // A folder of the user's is never removed to make room for an attachment.
        log::f("file delete error is {} is a folder", name.toStdString());
        refuse(QString("\"%1\" is a folder in %2 and was not replaced.").arg(name, folder));
        return;
    }
    std::string error;
    if (!paths::atomicCopyFile(source.toStdString(), destination.toStdString(), replace, &error)) {
        // Read before anything else runs, since logging and building the message may change errno.
        const int reason = errno;
        log::f("file save error is {}", error);
        refuse(QString("\"%1\" could not be saved in %2 (%3).")
                   .arg(name, folder, QString::fromLocal8Bit(std::strerror(reason))));
        return;
    }
    // Where it went, so that the user finds it.
    auto* alert = new ui::AlertView("Attachment saved",
                                    QString("\"%1\" was saved in %2.").arg(name, folder), "Ok", {});
    alert->show();
    emit saved(destination);
    emit finished();
}

}  // namespace zintar
