#pragma once
// The document picker: the entries of the program's Documents folder, read
// afresh each time the table counts its rows, for attaching one to a message,
// under the folder's path; "Other File..." opens the desktop's file dialog for
// any other file. The composer presents it (in a navigation controller) and
// gets the chosen file through didSelectDocument(); it copies the file and
// dismisses the picker.
#include <QList>
#include <QUrl>

#include "ui/table_view.h"
#include "ui/weak_delegate.h"

class QLabel;

namespace zintar {

// What the composer offers the picker.
class DocumentPickerTarget {
  public:
    virtual ~DocumentPickerTarget() = default;
    // The chosen entry of the Documents folder, as a file URL (a folder is offered too).
    virtual void didSelectDocument(const QUrl& fileURL) = 0;
};

class documentPickerVC : public ui::TableViewController {
    Q_OBJECT
  public:
    explicit documentPickerVC(QWidget* parent = nullptr);

    // The composer that asked for a document (held weakly when it is a QObject).
    void setTheMessage(DocumentPickerTarget* composer) { theMessage_.set(composer); }
    DocumentPickerTarget* theMessage() const { return theMessage_.get(); }

    // The entries as last read: direct entries, hidden ones left out, folders listed like
    // files, in the order the file system gives.
    const QList<QUrl>& arrayOfFiles() const { return arrayOfFiles_; }
    static QList<QUrl> readDocumentsFolder();

    // The Cancel item: the picker goes away.
    void didCancel();
    // The "Other File..." item: the desktop's file dialog; its choice goes to the composer.
    void chooseOtherFile();
    ui::BarButtonItem* otherFileButton() const { return otherFile_; }
    // The line above the list that says which folder it shows.
    QLabel* folderLabel() const { return folderLabel_; }

    void viewDidLoad() override;
    int numberOfRowsInSection(ui::TableView* tableView, int section) override;
    ui::TableViewCell* cellForRowAtIndexPath(ui::TableView* tableView,
                                             ui::IndexPath indexPath) override;
    void didSelectRowAtIndexPath(ui::TableView* tableView, ui::IndexPath indexPath) override;

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    QList<QUrl> arrayOfFiles_;
    ui::BarButtonItem* otherFile_ = nullptr;
    QLabel* folderLabel_ = nullptr;
    ui::WeakDelegate<DocumentPickerTarget> theMessage_;
};

}  // namespace zintar
