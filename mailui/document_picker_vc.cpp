/*
 * Lists the entries of the program's Documents folder in a table and hands the chosen one to the
 * DocumentPickerTarget as a local file URL. A bar button opens a file dialog for files elsewhere,
 * and its result ends in the same didSelectDocument call. The row count callback reads the folder
 * into arrayOfFiles_, and the cells and the selection index into that list, so it must run before
 * them. Of the handlers here only Cancel dismisses the screen; after a pick that is left to the
 * target.
 */
#include "mailui/document_picker_vc.h"

#include <QLabel>
#include <QPointer>
#include <filesystem>

#include "platform/log.h"
#include "platform/paths.h"
#include "ui/file_dialog.h"
#include "ui/tags.h"

namespace zintar {

documentPickerVC::documentPickerVC(QWidget* parent)
    : ui::TableViewController(ui::TableViewStyle::Plain, parent) {
    setObjectName("documentPickerVC");
}

// Uses the error_code forms of the iterator, so a folder that can't be opened gives an empty list
// instead of an exception, and a failure midway keeps the entries read so far. Subfolders are
// listed too, and the order is whatever the file system yields, since nothing sorts it.
QList<QUrl> documentPickerVC::readDocumentsFolder() {
    QList<QUrl> entries;
    std::error_code ec;
    const std::string dir = paths::documentsDirectory();
    std::filesystem::directory_iterator it(dir, ec), end;
    if (ec) {
        log::f("can't read the Documents folder: {}", ec.message());
        return entries;
    }
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        // Dot files are left out: ".cache" is skipped, "notes.txt" is listed.
        if (name.empty() || name.front() == '.') continue;
        entries.append(QUrl::fromLocalFile(QString::fromStdString(it->path().string())));
    }
    return entries;
}

void documentPickerVC::viewDidLoad() {
    setTitle("Documents");
    auto* cancel = new ui::BarButtonItem(ui::BarButtonSystemItem::Cancel, this);
    connect(cancel, &ui::BarButtonItem::triggered, this, [this] { didCancel(); });
    setLeftBarButtonItem(cancel);
    otherFile_ = new ui::BarButtonItem(QString::fromUtf8("Other File\u2026"),
                                       ui::BarButtonItemStyle::Bordered, this);
    otherFile_->setObjectName("otherFileButton");
    connect(otherFile_, &ui::BarButtonItem::triggered, this, [this] { chooseOtherFile(); });
    setRightBarButtonItem(otherFile_);

    // Where these files are: the program's own folder, which a user does not find alone.
    folderLabel_ = ui::plainLabel(
        QString::fromUtf8("Files in %1 (saved attachments land here). For any other file, "
                          "click Other File\u2026")
            .arg(QString::fromStdString(paths::documentsDirectory())));
    folderLabel_->setObjectName("folderLabel");
    folderLabel_->setWordWrap(true);
    folderLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    folderLabel_->setContentsMargins(15, 10, 15, 10);
    tableView()->setTableHeaderView(folderLabel_);
}

void documentPickerVC::resizeEvent(QResizeEvent* event) {
    ui::TableViewController::resizeEvent(event);
    // The line above the list wraps to the window's width and takes the height it needs.
    if (!folderLabel_) return;
    // The height follows from the width, so a narrower window gives a taller label. An unchanged
    // size returns early; otherwise the header is set again so that the table takes the new
    // height.
    const int width = this->width();
    const int height = folderLabel_->heightForWidth(width);
    if (folderLabel_->size() == QSize(width, height)) return;
    folderLabel_->resize(width, height);
    tableView()->setTableHeaderView(folderLabel_);
}

void documentPickerVC::didCancel() {
    dismissViewControllerAnimated(true);
}

void documentPickerVC::chooseOtherFile() {
    // The picker may be destroyed while the dialog is open; the QPointer is then null and the
    // callback does nothing.
    QPointer<documentPickerVC> self(this);
    ui::openFileDialog(this, "Attach a File", ui::FileDialogMode::Open, ui::userDocumentsLocation(),
                       [self](const QString& path) {
                           if (!self || path.isEmpty()) return;
                           if (DocumentPickerTarget* composer = self->theMessage())
                               composer->didSelectDocument(QUrl::fromLocalFile(path));
                       });
}

int documentPickerVC::numberOfRowsInSection(ui::TableView*, int) {
    // Read again at each count, so a reload shows files added since.
    arrayOfFiles_ = readDocumentsFolder();
    return static_cast<int>(arrayOfFiles_.size());
}

ui::TableViewCell* documentPickerVC::cellForRowAtIndexPath(ui::TableView* tableView,
                                                           ui::IndexPath indexPath) {
    static const QString kCellId = "Cell";
    ui::TableViewCell* cell = tableView->dequeueReusableCellWithIdentifier(kCellId);
    if (!cell) cell = new ui::TableViewCell(ui::TableViewCellStyle::Default, kCellId);
    cell->textLabel()->setText(indexPath.row >= 0 && indexPath.row < arrayOfFiles_.size()
                                   ? arrayOfFiles_[indexPath.row].fileName()
                                   : QString());
    return cell;
}

void documentPickerVC::didSelectRowAtIndexPath(ui::TableView* tableView, ui::IndexPath indexPath) {
    tableView->deselectRowAtIndexPath(indexPath, true);
    // With three files, rows 0 to 2 pass; any other index hands over nothing.
    if (indexPath.row < 0 || indexPath.row >= arrayOfFiles_.size()) return;
    if (DocumentPickerTarget* composer = theMessage())
        composer->didSelectDocument(arrayOfFiles_[indexPath.row]);
}

}  // namespace zintar
