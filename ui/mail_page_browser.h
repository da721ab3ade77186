#pragma once
// A browser for mail pages and attachments: shows HTML without running any
// script and without fetching anything from the network. Resources (images,
// style sheets) load only from files strictly inside the folders it is given,
// after symlinks are followed; anything else is refused with one log line.
// Links are never followed by the browser itself: anchorClicked() tells the owner.
#include <QStringList>
#include <QTextBrowser>

namespace zintar::ui {

class MailPageBrowser : public QTextBrowser {
    Q_OBJECT
  public:
    explicit MailPageBrowser(QWidget* parent = nullptr);

    QStringList resourceFolders() const { return folders_; }
    void setResourceFolders(const QStringList& folders) { folders_ = folders; }

    QVariant loadResource(int type, const QUrl& name) override;
    // What a refused resource reads as: an invisible pixel, or nothing.
    static QVariant refusedResource(int type);

    // The largest resource file it reads.
    static constexpr qint64 kMaxResourceBytes = 32 * 1024 * 1024;

  private:
    QStringList folders_;
};

}  // namespace zintar::ui
