#include "mailui/document_picker_vc.h"

#include <filesystem>

#include "platform/log.h"
#include "platform/paths.h"

namespace zintar {

documentPickerVC::documentPickerVC(QWidget* parent)
    : ui::TableViewController(ui::TableViewStyle::Plain, parent) {
    setObjectName("documentPickerVC");
}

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
}

void documentPickerVC::didCancel() {
    dismissViewControllerAnimated(true);
}

int documentPickerVC::numberOfRowsInSection(ui::TableView*, int) {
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
    if (indexPath.row < 0 || indexPath.row >= arrayOfFiles_.size()) return;
    if (DocumentPickerTarget* composer = theMessage())
        composer->didSelectDocument(arrayOfFiles_[indexPath.row]);
}

}  // namespace zintar
