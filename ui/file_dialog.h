#pragma once
// The desktop's file dialog, opened over a window without blocking: the answer
// comes later, once, through a callback, as every answer of the screens does.
#include <QString>
#include <functional>

class QFileDialog;
class QWidget;

namespace zintar::ui {

enum class FileDialogMode {
    Open,  // an existing file
    Save,  // a file to write; the dialog asks before it names an existing one
};

// Opens the dialog in `directory` (with `fileName` filled in when saving). `done` runs
// once on the main thread with the chosen path, or an empty string when the dialog was
// cancelled. Returns the dialog while it is open.
QFileDialog* openFileDialog(QWidget* parent, const QString& title, FileDialogMode mode,
                            const QString& directory, std::function<void(const QString&)> done,
                            const QString& fileName = {}, const QString& nameFilter = {});

// The user's own folder for documents (the desktop's Documents, else the home folder):
// where a dialog for "any other file" starts.
QString userDocumentsLocation();

}  // namespace zintar::ui
