#pragma once
// The Open-in hand-off: gives an attachment file to the application the desktop
// has for its type (QDesktopServices), as the phone's Open-in menu does. Files
// whose type can run code are never handed off; the user is offered Save instead.
// Used by the message reader and the attachment viewer.
#include <QString>
#include <QUrl>
#include <functional>

class QWidget;

namespace zintar {

// The type identifier a file is handed off with, by its extension (any case):
// "data/grib" for "grb", "application/bzip2" for "bz2", "application/gz" for "gz",
// otherwise "application/" and the extension.
QString documentTypeForExtension(const QString& extension);

// True for files that can run code when opened: desktop entries, executables and
// shared libraries, shell, Perl and Python scripts, Java archives, Windows programs
// and AppImages, known by name, by content or by their execute bits.
bool canRunCode(const QString& path);

class OpenIn {
  public:
    // What hands a file to the desktop; true when it was handed over.
    using Opener = std::function<bool(const QUrl& file, const QString& typeIdentifier)>;
    // Tests install a recorder in place of the desktop; an empty one restores it.
    static void setOpenerForTesting(Opener opener);

    enum class Result { Opened, Refused, Failed };
    // Hands the file over. A file that can run code is refused (logged); a desktop
    // that takes nothing logs "can't present the document interaction controller".
    static Result presentOpenInMenu(const QString& path, const QString& typeIdentifier);
};

// The hand-off as the user meets it: a file that can run code gets an alert that
// offers "Save" (into the Documents folder) instead. Alerts are shown in `view`.
OpenIn::Result openInOrOfferSave(QWidget* view, const QString& path, const QString& typeIdentifier);

}  // namespace zintar
