#pragma once
// The attachment viewer: shows one attachment file of a message (an image scaled
// to fit, a PDF, plain text, or HTML as the reader shows it) and offers to save it
// into the Documents folder and to print it. A kind it cannot show gets its name,
// its size, the Open-in hand-off, Save and Save As. The reader creates it, sets the
// file's request, pushes it and loads the file into its web view.
#include <QByteArray>
#include <QImage>
#include <QPointer>
#include <QStackedWidget>
#include <QUrl>

#include "ui/view_controller.h"

class QLabel;
class QPdfDocument;
class QPdfView;
class QPrinter;
class QBuffer;

namespace zintar {

namespace ui {
class MailPageBrowser;
}
class AttachmentSaver;

// The viewer's web view: one file, shown by its kind. Scripts never run and
// nothing is fetched from the network; HTML takes resources only from the
// attachment's own folder.
class AttachmentWebView : public QStackedWidget {
    Q_OBJECT
  public:
    enum class Kind { Empty, Image, Pdf, Text, Html, Unsupported };

    explicit AttachmentWebView(QWidget* parent = nullptr);
    ~AttachmentWebView() override;

    // Loads a local file (by its extension, else by its content).
    void loadRequest(const QUrl& request);
    // Loads bytes of a MIME type ("image/..." as an image, "text/plain" as text, ...).
    // Text is read in the encoding named, else as UTF-8 (Latin-1 when it is not).
    // HTML resources resolve against the base URL.
    void loadData(const QByteArray& data, const QString& mimeType,
                  const QString& textEncodingName = {}, const QUrl& baseURL = {});

    Kind kind() const { return kind_; }
    bool isLoading() const { return loading_; }
    QString lastError() const { return lastError_; }
    QImage image() const { return image_; }
    QPdfDocument* pdfDocument() const { return pdf_; }
    QPdfView* pdfView() const { return pdfView_; }
    ui::MailPageBrowser* textView() const { return text_; }
    // The folders HTML may take images and style sheets from.
    void setResourceFolders(const QStringList& folders);

    // Prints what it shows; false with a reason when there is nothing it can print.
    bool print(QPrinter& printer, QString& error);

    static Kind kindForMimeType(const QString& mimeType);
    static Kind kindForFile(const QString& path);
    // Files larger than this are not read for showing (Save and Open-in still work).
    static constexpr qint64 kMaxShownBytes = 64 * 1024 * 1024;

  signals:
    void didFinishLoad();
    void didFailLoadWithError(const QString& error);

  private:
    void show(Kind kind, const QByteArray& data, const QString& textEncodingName,
              const QString& pdfPath);
    void finish();
    void fail(const QString& error);

    Kind kind_ = Kind::Empty;
    bool loading_ = false;
    QString lastError_;
    QImage image_;
    QWidget* imageView_ = nullptr;
    QPdfDocument* pdf_ = nullptr;
    QPdfView* pdfView_ = nullptr;
    QBuffer* pdfBuffer_ = nullptr;
    ui::MailPageBrowser* text_ = nullptr;
    QWidget* blank_ = nullptr;
};

class webviewForAttachment : public ui::ViewController {
    Q_OBJECT
  public:
    explicit webviewForAttachment(QWidget* parent = nullptr);
    ~webviewForAttachment() override;

    // The request for the attachment file: its URL is the file's URL.
    QUrl theRequest() const { return theRequest_; }
    void setTheRequest(const QUrl& request);

    AttachmentWebView* webView() const { return webView_; }
    ui::BarButtonItem* saveButton() const { return saveButton_; }
    ui::BarButtonItem* saveAsButton() const { return saveAsButton_; }
    ui::BarButtonItem* printButton() const { return printButton_; }
    AttachmentSaver* saver() const { return saver_; }
    // What stands in for a kind the viewer cannot show: name, size, Open-in and Save.
    QWidget* unsupportedView() const { return unsupported_; }
    bool isShowingUnsupported() const;

    // Toolbar actions: Save into the Documents folder, Save As anywhere, Print.
    void save();
    void saveAs();
    void print();
    // The Open-in hand-off of the shown file.
    void openIn();

    void viewDidLoad() override;

  private:
    QString filePath() const;
    void showUnsupported();

    QUrl theRequest_;
    QStackedWidget* stack_ = nullptr;
    AttachmentWebView* webView_ = nullptr;
    QWidget* unsupported_ = nullptr;
    QLabel* nameLabel_ = nullptr;
    QLabel* sizeLabel_ = nullptr;
    ui::BarButtonItem* saveButton_ = nullptr;
    ui::BarButtonItem* saveAsButton_ = nullptr;
    ui::BarButtonItem* printButton_ = nullptr;
    AttachmentSaver* saver_ = nullptr;
};

}  // namespace zintar
