#pragma once
// The desktop's file dialog as a user meets it: the one open now, and a file
// name typed into it and accepted.
#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>

namespace zintar::test {

inline QFileDialog* openFileDialog() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) return d;
    }
    return nullptr;
}

// Types the path into the dialog's file name and accepts it, as Return does.
inline bool chooseInFileDialog(QFileDialog* dialog, const QString& path) {
    auto* name = dialog ? dialog->findChild<QLineEdit*>("fileNameEdit") : nullptr;
    if (!name) return false;
    name->setText(path);
    return QMetaObject::invokeMethod(dialog, "accept");
}

}  // namespace zintar::test
