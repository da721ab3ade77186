#pragma once
// Saving an attachment file: "Save" puts it into the program's Documents folder,
// where the document picker offers it for attaching again; "Save As..." puts it
// wherever the user chooses in the desktop's file dialog. The file keeps its own
// name in Documents; an entry of that name is replaced only when the user answers
// "Replace", and the keyboard starts on "Cancel". Each save says where the file
// went; one that fails is logged and shown in an alert.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <optional>

#include "ui/alert_view.h"

namespace zintar {

class AttachmentSaver : public QObject {
    Q_OBJECT
  public:
    // Sheets, alerts and the file dialog are shown over `view`.
    explicit AttachmentSaver(QWidget* view, QObject* parent = nullptr);

    // Saves the file into the Documents folder, asking first when the name is taken.
    // Only files inside the application's data folder are saved, under their last path
    // component, which must be one usable name.
    void save(const QString& sourcePath);
    // Asks where with the desktop's file dialog (in the user's documents, under the
    // file's name) and saves the file there.
    void saveAs(const QString& sourcePath);

    // The "The file already exists, do you want to replace it?" sheet while it is up.
    ui::ActionSheet* sheet() const { return sheet_; }

    static QString documentsDirectory();

  signals:
    void saved(const QString& destination);
    void failed();
    // After every answer: saved, failed or left alone ("Cancel").
    void finished();

  private:
    // The file's name when it is an attachment of the program that may be saved; an
    // alert otherwise.
    std::optional<QString> checkedName(const QString& sourcePath);
    void copy(const QString& source, const QString& destination, bool replace);
    void refuse(const QString& message);

    QPointer<QWidget> view_;
    QPointer<ui::ActionSheet> sheet_;
};

}  // namespace zintar
