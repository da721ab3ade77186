#pragma once
// Saving an attachment file into the user's Documents folder, where the document
// picker offers it for attaching again. The file keeps its own name; an entry of
// that name is replaced only when the user answers "Replace". A save that fails
// is logged and shown in an alert.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "ui/alert_view.h"

namespace zintar {

class AttachmentSaver : public QObject {
    Q_OBJECT
  public:
    // Sheets and alerts are shown in `view`.
    explicit AttachmentSaver(QWidget* view, QObject* parent = nullptr);

    // Saves the file into the Documents folder, asking first when the name is taken.
    // Only files inside the application's data folder are saved, under their last path
    // component, which must be one usable name.
    void save(const QString& sourcePath);

    // The "The file already exists, do you want to replace it?" sheet while it is up.
    ui::ActionSheet* sheet() const { return sheet_; }

    static QString documentsDirectory();

  signals:
    void saved(const QString& destination);
    void failed();
    // After every answer: saved, failed or left alone ("Cancel").
    void finished();

  private:
    void copy(const QString& source, const QString& destination, bool replace);
    void refuse(const QString& message);

    QPointer<QWidget> view_;
    QPointer<ui::ActionSheet> sheet_;
};

}  // namespace zintar
