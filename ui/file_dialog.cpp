/*
 * Opens a non-blocking file dialog and turns its two endings, a file chosen or a rejection, into
 * one call of the caller's callback. Both signal handlers share that callback, and whichever runs
 * first empties it. The dialog deletes itself on closing, so the returned pointer must not be used
 * after that.
 */
#include "ui/file_dialog.h"

#include <QDir>
#include <QFileDialog>
#include <QStandardPaths>
#include <memory>

namespace zintar::ui {

QFileDialog* openFileDialog(QWidget* parent, const QString& title, FileDialogMode mode,
                            const QString& directory, std::function<void(const QString&)> done,
                            const QString& fileName, const QString& nameFilter) {
    auto* dialog =
        new QFileDialog(parent ? parent->window() : nullptr, title, directory, nameFilter);
    dialog->setObjectName("fileDialog");
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    if (mode == FileDialogMode::Save) {
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setFileMode(QFileDialog::AnyFile);
        if (!fileName.isEmpty()) dialog->selectFile(fileName);
    } else {
        dialog->setAcceptMode(QFileDialog::AcceptOpen);
        dialog->setFileMode(QFileDialog::ExistingFile);
    }
    auto answer = std::make_shared<std::function<void(const QString&)>>(std::move(done));
    // The exchange empties the shared function before calling it, so a later signal, even one
    // raised inside the callback, finds nothing to run.
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [answer](const QString& path) {
        if (*answer) std::exchange(*answer, nullptr)(path);
    });
    QObject::connect(dialog, &QFileDialog::rejected, dialog, [answer] {
        if (*answer) std::exchange(*answer, nullptr)(QString());
    });
    dialog->open();
    return dialog;
}

QString userDocumentsLocation() {
    QString dir = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // A location can be named without existing on disk, hence the second test.
    if (dir.isEmpty() || !QDir(dir).exists())
        dir = QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
    return dir;
}

}  // namespace zintar::ui
