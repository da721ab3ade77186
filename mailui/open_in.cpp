/*
 * Decides whether an attachment may leave for another application, and hands it over or offers to
 * save it. openInOrOfferSave is the way in for the user: it calls presentOpenInMenu, which puts
 * the file through canRunCode before any opener sees it. Only a refusal leads to the alert with
 * Save; a failed hand-off is just returned. The one shared state is the replaceable opener, which
 * is used instead of the desktop while it is set.
 */
#include "mailui/open_in.h"

#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>

#include "mailui/attachment_saver.h"
#include "platform/log.h"
#include "ui/alert_view.h"

namespace zintar {

namespace {
// The opener is a local static, made at first use and shared by the whole process. While it is
// empty, presentOpenInMenu goes to QDesktopServices.
OpenIn::Opener& testOpener() {
    static OpenIn::Opener opener;
    return opener;
}

bool runnableByName(const QString& fileName) {
    static const QStringList kExtensions = {
        // desktop entries
        "desktop", "kdelnk",
        // executables and shared libraries
        "so", "bin", "run", "elf", "out", "ko",
        // shell scripts
        "sh", "bash", "zsh", "ksh", "csh", "tcsh", "fish", "command",
        // Perl and Python
        "pl", "pm", "perl", "cgi", "py", "pyc", "pyo", "pyw", "pyz", "pyzw",
        // Java archives
        "jar", "war", "ear", "jnlp",
        // Windows programs
        "exe", "com", "scr", "pif", "msi", "msp", "cpl", "dll", "bat", "cmd", "vbs", "vbe", "wsf",
        "wsh", "ps1", "hta", "lnk",
        // AppImages
        "appimage"};
    // "Report.PDF.Exe" becomes "report", "pdf", "exe", and the last part decides. A name without a
    // dot gives one part and is left to the later checks; ".sh" gives an empty part and "sh", so
    // it matches.
    const QStringList parts = fileName.toLower().split('.');
    if (parts.size() < 2) return false;
    if (kExtensions.contains(parts.last())) return true;
    // Versioned shared libraries: "libx.so.1.2".
    for (int i = 1; i < parts.size() - 1; ++i) {
        // The first and last parts are skipped: "libx.so.1.2" gives "libx", "so", "1", "2", and
        // the match comes at i = 1.
        if (parts[i] == "so") return true;
    }
    return false;
}

// The first three marks count only at the very first byte; white space may come before the desktop
// entry header.
bool runnableByContent(const QByteArray& head) {
    return head.startsWith("\177ELF") || head.startsWith("MZ") || head.startsWith("#!") ||
           head.trimmed().startsWith("[Desktop Entry]");
}

bool runnableByType(const QMimeType& type) {
    static const char* kTypes[] = {"application/x-executable",
                                   "application/x-pie-executable",
                                   "application/x-sharedlib",
                                   "application/x-desktop",
                                   "application/x-shellscript",
                                   "application/x-perl",
                                   "text/x-python",
                                   "text/x-python3",
                                   "application/x-java-archive",
                                   "application/x-java-jnlp-file",
                                   "application/x-ms-dos-executable",
                                   "application/x-msdownload",
                                   "application/x-msi",
                                   "application/x-ms-shortcut",
                                   "application/x-bat",
                                   "application/x-appimage",
                                   "application/vnd.appimage"};
    if (!type.isValid()) return false;
    for (const char* t : kTypes) {
        // inherits also follows parent types, so a type derived from a listed one matches without
        // its own entry.
        if (type.inherits(t)) return true;
    }
    return false;
}
}  // namespace

QString documentTypeForExtension(const QString& extension) {
    // "GRB" gives "data/grib" and "PDF" gives "application/pdf".
    const QString ext = extension.toLower();
    if (ext == "grb") return "data/grib";
    if (ext == "bz2") return "application/bzip2";
    if (ext == "gz") return "application/gz";
    return "application/" + ext;
}

bool canRunCode(const QString& path) {
    const QFileInfo info(path);
    if (runnableByName(info.fileName())) return true;
    // One execute bit is enough, whoever it is for. The isFile test matters because directories
    // carry these bits too, as permission to enter them.
    if (info.exists() && info.isFile() &&
        (info.permissions() & (QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther)))
        return true;
    // The start of the file is enough, as the marks stand there. A file that cannot be opened is
    // not settled here but goes on to the type checks.
    QFile file(path);
    if (file.open(QIODevice::ReadOnly) && runnableByContent(file.read(512))) return true;
    static const QMimeDatabase db;
    // Name and content are asked separately, since a misleading extension can hide what the
    // content shows, and the other way round.
    return runnableByType(db.mimeTypeForFile(path, QMimeDatabase::MatchExtension)) ||
           runnableByType(db.mimeTypeForFile(path, QMimeDatabase::MatchContent));
}

void OpenIn::setOpenerForTesting(Opener opener) {
    testOpener() = std::move(opener);
}

OpenIn::Result OpenIn::presentOpenInMenu(const QString& path, const QString& typeIdentifier) {
    const QString name = QFileInfo(path).fileName();
    if (canRunCode(path)) {
        log::f("not handed to another application, its type can run code: {}", name.toStdString());
        return Result::Refused;
    }
    const QUrl url = QUrl::fromLocalFile(path);
    // The type identifier reaches only a test opener and the log; the desktop gets the URL alone
    // and picks the application itself.
    const bool opened =
        testOpener() ? testOpener()(url, typeIdentifier) : QDesktopServices::openUrl(url);
    if (!opened) {
        log::line("can't present the document interaction controller");
        return Result::Failed;
    }
    log::f("started to send {} to the desktop's application for {}", name.toStdString(),
           typeIdentifier.toStdString());
    return Result::Opened;
}

OpenIn::Result openInOrOfferSave(QWidget* view, const QString& path,
                                 const QString& typeIdentifier) {
    const OpenIn::Result result = OpenIn::presentOpenInMenu(path, typeIdentifier);
    if (result != OpenIn::Result::Refused) return result;
    auto* alert = new ui::AlertView(
        "Not opened",
        QString("\"%1\" could run a program, so it is not opened from mail. You can save it "
                "to your Documents folder instead.")
            .arg(QFileInfo(path).fileName()),
        "Cancel", {"Save"});
    // With the alert as its parent, the saver is destroyed along with it when the user does not
    // choose Save.
    auto* saver = new AttachmentSaver(view, alert);
    QObject::connect(alert, &ui::AlertView::clickedButtonAtIndex, alert, [saver, path](int i) {
        // Button 0 is Cancel and button 1 is Save.
        if (i != 1) return;
        // The alert goes away after this answer; the save may still ask about replacing.
        saver->setParent(nullptr);
        // Without a parent the saver must end itself. The connection is made before save so that
        // an early finish is not missed, and deleteLater lets the saver return from its own signal
        // first.
        QObject::connect(saver, &AttachmentSaver::finished, saver, &QObject::deleteLater);
        saver->save(path);
    });
    alert->show();
    // This is still Refused, even if the user goes on to save the file.
    return result;
}

}  // namespace zintar
