/*
 * Shows one file by its kind, and puts a page with name, size and hand-off buttons in its place
 * when that fails. Both loading calls of the web view lead to show(), unless a request is refused
 * first; show() resets the state, fills the page for the kind and reports through finish() or
 * fail(). The viewer answers those two signals by switching its own stack. The web view exists
 * from construction but the stack is built in viewDidLoad(), so a load may end before there is a
 * page to switch. Set the request before loading, since it supplies the folder for HTML pictures.
 */
#include "mailui/webview_for_attachment.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QLabel>
#include <QLocale>
#include <QMimeDatabase>
#include <QPainter>
#include <QPdfDocument>
#include <QPdfView>
#include <QPrinter>
#include <QPushButton>
#include <QStringDecoder>
#include <QVBoxLayout>

#include "mailui/attachment_saver.h"
#include "mailui/open_in.h"
#include "mailui/print_support.h"
#include "platform/log.h"
#include "ui/fonts.h"
#include "ui/mail_page_browser.h"
#include "ui/tags.h"

namespace zintar {

namespace {
// An image scaled down to fit, centred; never enlarged.
class ImageFitView : public QWidget {
  public:
    // Keeps the pointer and copies nothing: the owner swaps the image behind it and calls
    // update(). The image must stay in place for as long as this widget paints.
    explicit ImageFitView(const QImage* image, QWidget* parent) : QWidget(parent), image_(image) {
        setAutoFillBackground(true);
        QPalette p = palette();
        p.setColor(QPalette::Window, QColor(40, 40, 40));
        setPalette(p);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        if (image_->isNull()) return;
        QSizeF size = image_->size();
        // A 2000x1000 image in a 500x400 widget becomes 500x250 and is drawn from (0, 75). A
        // 100x100 image skips the scaling and is centred at its own size.
        if (size.width() > width() || size.height() > height())
            size.scale(QSizeF(this->size()), Qt::KeepAspectRatio);
        const QRectF target((width() - size.width()) / 2, (height() - size.height()) / 2,
                            size.width(), size.height());
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(target, *image_);
    }

  private:
    const QImage* image_;
};

// A named encoding that Qt knows wins, and its result is taken without an error check. An empty or
// unknown name leads to the UTF-8 attempt, with Latin-1 as the last resort because it has a
// character for each byte value.
QString decodeText(const QByteArray& data, const QString& encodingName) {
    if (!encodingName.isEmpty()) {
        QStringDecoder named(encodingName.toUtf8().constData());
        if (named.isValid()) return named(data);
    }
    // Stateless makes a sequence cut off at the end of the data count as an error instead of being
    // kept for a next call. The result goes into a QString first because hasError() means
    // something only after the decoding has run. A lone byte E9 before a space, for example, is
    // bad UTF-8 and comes out as "é" through Latin-1.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8(data);
    return utf8.hasError() ? QString::fromLatin1(data) : text;
}

// Fits a size (points) into the content rectangle (device pixels), keeping its shape
// and never enlarging it beyond its own size on paper.
QRectF fitOnPage(QSizeF points, const QRectF& content, double devicePerPoint) {
    // A 612x792 point page at 300 dpi (300/72 device pixels per point) is 2550x3300. In a content
    // area of 2400x3150 it shrinks to about 2400x3106, placed at the top left and not centred.
    QSizeF size = points * devicePerPoint;
    if (size.width() > content.width() || size.height() > content.height())
        size.scale(content.size(), Qt::KeepAspectRatio);
    return QRectF(content.topLeft(), size);
}
}  // namespace

// --- The web view ---------------------------------------------------------------------------

AttachmentWebView::AttachmentWebView(QWidget* parent) : QStackedWidget(parent) {
    // The first widget added becomes the current one, so the view starts out blank.
    blank_ = new QWidget(this);
    addWidget(blank_);
    imageView_ = new ImageFitView(&image_, this);
    imageView_->setObjectName("imageView");
    addWidget(imageView_);
    pdf_ = new QPdfDocument(this);
    pdfView_ = new QPdfView(this);
    pdfView_->setObjectName("pdfView");
    pdfView_->setDocument(pdf_);
    pdfView_->setPageMode(QPdfView::PageMode::MultiPage);
    pdfView_->setZoomMode(QPdfView::ZoomMode::FitToWidth);
    addWidget(pdfView_);
    text_ = new ui::MailPageBrowser(this);
    text_->setObjectName("textView");
    addWidget(text_);
    connect(pdf_, &QPdfDocument::statusChanged, this, [this](QPdfDocument::Status status) {
        // This answers the loads from a buffer, whose result comes as a status change. Changes
        // that arrive while nothing is loading, or while another kind is current, must not switch
        // the page away from what is shown.
        if (!loading_ || kind_ != Kind::Pdf) return;
        if (status == QPdfDocument::Status::Ready) {
            setCurrentWidget(pdfView_);
            finish();
        } else if (status == QPdfDocument::Status::Error) {
            fail(QString("PDF error %1").arg(static_cast<int>(pdf_->error())));
        }
    });
}

AttachmentWebView::~AttachmentWebView() {
    // The document reads from the buffer until it is closed.
    pdf_->close();
}

void AttachmentWebView::setResourceFolders(const QStringList& folders) {
    text_->setResourceFolders(folders);
}

// The order matters: HTML is picked out before the general "text/" test, which would otherwise
// show its source. RTF is kept out of that test because its markup would appear as raw text. Pass
// the bare type without parameters, since the PDF and HTML names are compared whole.
AttachmentWebView::Kind AttachmentWebView::kindForMimeType(const QString& mimeType) {
    const QString m = mimeType.trimmed().toLower();
    if (m.contains("image")) return Kind::Image;
    if (m == "application/pdf" || m == "application/x-pdf") return Kind::Pdf;
    if (m == "text/html" || m == "application/xhtml+xml") return Kind::Html;
    if (m.startsWith("text/") && m != "text/rtf") return Kind::Text;
    return Kind::Unsupported;
}

AttachmentWebView::Kind AttachmentWebView::kindForFile(const QString& path) {
    const QString ext = QFileInfo(path).suffix().toLower();
    if (ext == "h" || ext == "c" || ext == "txt") return Kind::Text;
    if (ext == "pdf") return Kind::Pdf;
    if (ext == "htm" || ext == "html") return Kind::Html;
    // The few extensions above decide without a look at the content; other files go to the MIME
    // database. A type it derives from plain text, such as application/x-shellscript, is shown as
    // text although its name does not start with "text/". RTF also derives from plain text and is
    // excluded again.
    static const QMimeDatabase db;
    const QMimeType type = db.mimeTypeForFile(path);
    const Kind kind = kindForMimeType(type.name());
    if (kind == Kind::Unsupported && type.inherits("text/plain") &&
        !type.inherits("application/rtf"))
        return Kind::Text;
    return kind;
}

// A refusal here is reported by fail() before the call returns, so connect to the signals first.
void AttachmentWebView::loadRequest(const QUrl& request) {
    if (!request.isLocalFile()) {
        fail("only files of the message are shown");
        return;
    }
    const QString path = request.toLocalFile();
    const QFileInfo info(path);
    if (!info.isFile()) {
        fail("no such file");
        return;
    }
    const Kind kind = kindForFile(path);
    // A PDF is passed on by path and read by the document itself, so neither the size limit nor
    // readAll() below applies to it. An unsupported file is passed on without its bytes, and
    // show() turns it into a failure.
    if (kind == Kind::Pdf) {
        show(kind, {}, {}, path);
        return;
    }
    if (kind == Kind::Unsupported) {
        show(kind, {}, {}, {});
        return;
    }
    QFile file(path);
    // The size is tested first, so a file over the limit is not even opened. One of exactly 64 MiB
    // (67,108,864 bytes) is still shown.
    if (info.size() > kMaxShownBytes || !file.open(QIODevice::ReadOnly)) {
        fail(info.size() > kMaxShownBytes ? "the file is too large to show" : file.errorString());
        return;
    }
    show(kind, file.readAll(), {}, {});
}

void AttachmentWebView::loadData(const QByteArray& data, const QString& mimeType,
                                 const QString& textEncodingName, const QUrl& baseURL) {
    // Set before show(), where the HTML is parsed. A base URL that is not a local file is ignored.
    if (baseURL.isLocalFile()) text_->document()->setBaseUrl(baseURL);
    show(kindForMimeType(mimeType), data, textEncodingName, {});
}

void AttachmentWebView::show(Kind kind, const QByteArray& data, const QString& textEncodingName,
                             const QString& pdfPath) {
    // The old state is cleared before the kind is handled, so a failed load leaves no earlier
    // image or error text behind. Each case ends in finish() or fail() before returning, except a
    // PDF from bytes, which stays loading until its status changes.
    kind_ = kind;
    lastError_.clear();
    loading_ = true;
    image_ = QImage();
    switch (kind) {
        case Kind::Image: {
            QBuffer buffer;
            buffer.setData(data);
            buffer.open(QIODevice::ReadOnly);
            QImageReader reader(&buffer);
            // Applies the orientation stored in the file, so that a photo taken with the camera
            // turned is shown upright.
            reader.setAutoTransform(true);
            image_ = reader.read();
            if (image_.isNull()) {
                fail(reader.errorString());
                return;
            }
            setCurrentWidget(imageView_);
            // When the image page is already current, setCurrentWidget() changes nothing, and
            // without this call the previous picture would stay on screen.
            imageView_->update();
            finish();
            return;
        }
        case Kind::Pdf: {
            // The document may still be reading from the old buffer, so it has to let go before
            // that buffer is deleted below.
            pdf_->close();
            if (!pdfPath.isEmpty()) {
                const QPdfDocument::Error error = pdf_->load(pdfPath);
                if (error != QPdfDocument::Error::None) {
                    fail(QString("PDF error %1").arg(static_cast<int>(error)));
                    return;
                }
                setCurrentWidget(pdfView_);
                finish();
                return;
            }
            delete pdfBuffer_;
            // On the heap and not local like the image buffer, because the document goes on
            // reading from it after this call has returned.
            pdfBuffer_ = new QBuffer(this);
            pdfBuffer_->setData(data);
            pdfBuffer_->open(QIODevice::ReadOnly);
            pdf_->load(pdfBuffer_);  // answers through statusChanged
            return;
        }
        case Kind::Text:
            // Set as plain text, so tags inside a text file appear as written and are not
            // interpreted.
            text_->setPlainText(decodeText(data, textEncodingName));
            setCurrentWidget(text_);
            finish();
            return;
        case Kind::Html:
            text_->setHtml(decodeText(data, textEncodingName));
            setCurrentWidget(text_);
            finish();
            return;
        case Kind::Unsupported:
        case Kind::Empty:
            fail("this kind of file cannot be shown");
            return;
    }
}

void AttachmentWebView::finish() {
    // Cleared before the signal, so a slot sees the load as ended and may start another one.
    loading_ = false;
    emit didFinishLoad();
}

void AttachmentWebView::fail(const QString& error) {
    // A file of a showable kind that failed to load also counts as unsupported from here on.
    // print() then refuses it, and viewDidLoad() can tell from the kind that a load failed before
    // the view was built.
    kind_ = Kind::Unsupported;
    loading_ = false;
    lastError_ = error;
    image_ = QImage();
    setCurrentWidget(blank_);
    emit didFailLoadWithError(error);
}

bool AttachmentWebView::print(QPrinter& printer, QString& error) {
    if (kind_ == Kind::Text || kind_ == Kind::Html)
        return printing::printTextDocument(*text_->document(), printer, error);
    if (kind_ != Kind::Image && kind_ != Kind::Pdf) {
        error = "nothing to print";
        return false;
    }
    const QRectF content = printing::contentRect(printer);
    const double devicePerPoint = printer.resolution() / 72.0;
    QPainter painter;
    if (!painter.begin(&printer)) {
        error = "the printer could not be started";
        return false;
    }
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (kind_ == Kind::Image) {
        // One image pixel is one point on paper, as on screen.
        painter.drawImage(fitOnPage(image_.size(), content, devicePerPoint), image_);
        return painter.end();
    }
    const auto [first, last] = printing::pageRange(printer, pdf_->pageCount());
    constexpr double kRenderDpi = 150;
    for (int page = first; page <= last; ++page) {
        // The printer starts with a page already open, so a new one is asked for before each page
        // but the first. The range counts pages from 1 and the document from 0, hence page - 1
        // below.
        if (page != first && !printer.newPage()) {
            error = "the printer refused a new page";
            return false;
        }
        const QRectF target = fitOnPage(pdf_->pagePointSize(page - 1), content, devicePerPoint);
        // Dividing by devicePerPoint goes back to points, so the bitmap size does not depend on
        // the printer. An unscaled 612x792 page renders at 1275x1650 pixels; at a printer's 1200
        // dpi it would be 10200x13200. drawImage() stretches the bitmap to the target.
        const QSize pixels = (target.size() / devicePerPoint * (kRenderDpi / 72)).toSize();
        painter.drawImage(target, pdf_->render(page - 1, pixels));
    }
    return painter.end();
}

// --- The viewer -----------------------------------------------------------------------------

webviewForAttachment::webviewForAttachment(QWidget* parent) : ui::ViewController(parent) {
    setObjectName("webviewForAttachment");
    // Created here and not in viewDidLoad(), so that a load can start before the view is built.
    // The two handlers below therefore have to cope with a missing stack and button.
    webView_ = new AttachmentWebView(this);
    webView_->setObjectName("webView");
    saver_ = new AttachmentSaver(this, this);
    connect(webView_, &AttachmentWebView::didFailLoadWithError, this, [this](const QString& e) {
        log::f("webview attachment load error {}", e.toStdString());
        showUnsupported();
    });
    connect(webView_, &AttachmentWebView::didFinishLoad, this, [this] {
        // Brings the web view back after an earlier failure and undoes the disabling of Print in
        // showUnsupported().
        if (stack_) stack_->setCurrentWidget(webView_);
        if (printButton_) printButton_->setEnabled(true);
    });
}

webviewForAttachment::~webviewForAttachment() = default;

QString webviewForAttachment::filePath() const {
    return theRequest_.isLocalFile() ? theRequest_.toLocalFile() : QString();
}

// Records the request but loads nothing; the caller then loads the file through webView().
void webviewForAttachment::setTheRequest(const QUrl& request) {
    theRequest_ = request;
    setTitle(request.fileName());
    // HTML of the attachment may show pictures that travel in its own folder.
    if (request.isLocalFile())
        webView_->setResourceFolders({QFileInfo(request.toLocalFile()).absolutePath()});
}

bool webviewForAttachment::isShowingUnsupported() const {
    return stack_ && stack_->currentWidget() == unsupported_;
}

void webviewForAttachment::viewDidLoad() {
    stack_ = new QStackedWidget(this);
    // The stack takes over as the parent of the web view made in the constructor.
    stack_->addWidget(webView_);

    unsupported_ = new QWidget(stack_);
    unsupported_->setObjectName("unsupportedView");
    auto* box = new QVBoxLayout(unsupported_);
    box->setContentsMargins(20, 40, 20, 20);
    box->setSpacing(12);
    nameLabel_ = ui::plainLabel({}, unsupported_);
    nameLabel_->setObjectName("nameLabel");
    nameLabel_->setFont(ui::boldSystemFont(18));
    nameLabel_->setWordWrap(true);
    nameLabel_->setAlignment(Qt::AlignHCenter);
    sizeLabel_ = ui::plainLabel({}, unsupported_);
    sizeLabel_->setObjectName("sizeLabel");
    sizeLabel_->setAlignment(Qt::AlignHCenter);
    auto* open = new QPushButton("Open in Another Application", unsupported_);
    auto* save = new QPushButton("Save", unsupported_);
    auto* saveAs = new QPushButton(QString::fromUtf8("Save As\u2026"), unsupported_);
    connect(open, &QPushButton::clicked, this, [this] { openIn(); });
    // The "this->" is needed: the local button pointers save and saveAs hide the methods of the
    // same names in this function.
    connect(save, &QPushButton::clicked, this, [this] { this->save(); });
    connect(saveAs, &QPushButton::clicked, this, [this] { this->saveAs(); });
    box->addWidget(nameLabel_);
    box->addWidget(sizeLabel_);
    box->addSpacing(8);
    box->addWidget(open);
    box->addWidget(save);
    box->addWidget(saveAs);
    box->addStretch(1);
    stack_->addWidget(unsupported_);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(stack_);

    saveButton_ = new ui::BarButtonItem(ui::BarButtonSystemItem::Save, this);
    connect(saveButton_, &ui::BarButtonItem::triggered, this, [this] { this->save(); });
    saveAsButton_ = new ui::BarButtonItem(QString::fromUtf8("Save As\u2026"),
                                          ui::BarButtonItemStyle::Bordered, this);
    connect(saveAsButton_, &ui::BarButtonItem::triggered, this, [this] { this->saveAs(); });
    printButton_ = new ui::BarButtonItem("Print", ui::BarButtonItemStyle::Bordered, this);
    connect(printButton_, &ui::BarButtonItem::triggered, this, [this] { print(); });
    QList<ui::BarButtonItem*> items{
        saveButton_, saveAsButton_,
        new ui::BarButtonItem(ui::BarButtonSystemItem::FlexibleSpace, this), printButton_};
    // Print is the last item; without printing it goes.
    if (!printing::isPrintingAvailable()) items.removeLast();
    setToolbarItems(items);
    // Catches up on a failure from before the view was built, when showUnsupported() had no page
    // to fill and returned early.
    if (webView_->kind() == AttachmentWebView::Kind::Unsupported) showUnsupported();
}

void webviewForAttachment::showUnsupported() {
    if (printButton_) printButton_->setEnabled(false);
    if (!stack_) return;  // shown when the view loads
    const QFileInfo info(filePath());
    nameLabel_->setText(theRequest_.fileName());
    // A path that is not a file gets an empty size label instead of a zero.
    sizeLabel_->setText(info.isFile() ? QLocale().formattedDataSize(info.size()) : QString());
    stack_->setCurrentWidget(unsupported_);
}

void webviewForAttachment::save() {
    saver_->save(filePath());
}

void webviewForAttachment::saveAs() {
    saver_->saveAs(filePath());
}

void webviewForAttachment::print() {
    const QString jobName = theRequest_.fileName();
    // The callback holds a guarded pointer, which turns null if the web view is destroyed before
    // the printing code calls back.
    QPointer<AttachmentWebView> view(webView_);
    printing::print(this, jobName, [view](QPrinter& printer, QString& error) {
        if (!view) {
            error = "the viewer was closed";
            return false;
        }
        return view->print(printer, error);
    });
}

void webviewForAttachment::openIn() {
    const QString path = filePath();
    openInOrOfferSave(this, path, documentTypeForExtension(QFileInfo(path).suffix()));
}

}  // namespace zintar
