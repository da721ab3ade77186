/*
 * Runs print jobs, where a job is a callback that draws into a QPrinter and reports success.
 * print() sets up a printer and passes it with the callback to runJob(), at once when a PDF path
 * is set and otherwise when the user accepts the dialog. Rich text goes through
 * printTextDocument(), which lays out a copy of the document for the printer and draws it one
 * page-high slice at a time. Positions count from the paper's corner, so drawing relies on
 * configurePrinter() having run first.
 */
#include "mailui/print_support.h"

#include <QAbstractTextDocumentLayout>
#include <QPainter>
#include <QPrintDialog>
#include <QPrinter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <memory>

#include "platform/log.h"
#include "ui/alert_view.h"
#include "ui/mail_page_browser.h"

namespace zintar::printing {

namespace {
std::optional<bool> gAvailableOverride;
QString gPdfOutput;

constexpr double kMarginPoints = 72;
constexpr double kMaxContentWidthPoints = 432;

void runJob(QPrinter& printer, const Renderer& render) {
    QString error;
    if (!render(printer, error) || printer.printerState() == QPrinter::Error) {
        if (error.isEmpty()) error = "the printer reported an error";
        log::f("Printing could not complete because of error: {}", error.toStdString());
    }
}
}  // namespace

bool isPrintingAvailable() {
    if (gAvailableOverride) return *gAvailableOverride;
#if QT_CONFIG(printer) && QT_CONFIG(printdialog)
    return true;
#else
    return false;
#endif
}

void setPrintingAvailableForTesting(std::optional<bool> available) {
    gAvailableOverride = available;
}

void setPdfOutputForTesting(const QString& path) {
    gPdfOutput = path;
}

void configurePrinter(QPrinter& printer, const QString& jobName) {
    printer.setDocName(jobName);
    printer.setDuplex(QPrinter::DuplexLongSide);
    // Puts the painter's origin at the paper's corner; otherwise the printer's own margins would
    // be added to those of contentRect().
    printer.setFullPage(true);
}

QRectF contentRect(const QPrinter& printer) {
    const QRectF paper = printer.paperRect(QPrinter::Point);
    // Letter paper is 612 points wide: 612 - 144 = 468, capped at 432. The left margin stays at
    // 72, so the spare width falls to the right. The floor of 1 keeps the size positive on paper
    // narrower than its margins.
    const double width =
        std::max(1.0, std::min(kMaxContentWidthPoints, paper.width() - 2 * kMarginPoints));
    const double height = std::max(1.0, paper.height() - 2 * kMarginPoints);
    const double scale = printer.resolution() / 72.0;
    return QRectF(kMarginPoints * scale, kMarginPoints * scale, width * scale, height * scale);
}

std::pair<int, int> pageRange(const QPrinter& printer, int pageCount) {
    // QPrinter reports 0 for a page that was not chosen, which here means the document's first or
    // last. Pages 3 to 9 of a 5-page document give {3, 5}.
    int from = printer.fromPage() > 0 ? printer.fromPage() : 1;
    int to = printer.toPage() > 0 ? printer.toPage() : pageCount;
    return {std::max(1, from), std::min(pageCount, to)};
}

namespace {
// The parent of a document copied for printing: the copy takes its pictures and style
// sheets from the original, under the original's rules, and never reads files itself.
class ResourceGate : public QObject {
    Q_OBJECT
  public:
    explicit ResourceGate(const QTextDocument& original) : original_(original) {}
    // QTextDocument finds this method on its parent by name and signature, so both must stay.
    // After a null answer it would try to load the name itself, hence the replacement.
    Q_INVOKABLE QVariant loadResource(int type, const QUrl& name) {
        const QVariant r = original_.resource(type, name);
        return r.isNull() ? ui::MailPageBrowser::refusedResource(type) : r;
    }

  private:
    const QTextDocument& original_;
};

// A size in pixels is one of the paint device's; on a printer that is a speck. Text sized
// in pixels (by a mail's own style) gets the points a CSS pixel stands for.
void pixelSizesToPoints(QTextDocument& doc) {
    constexpr double kPointsPerCssPixel = 0.75;
    QTextCursor cursor(&doc);
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            QTextCharFormat format = fragment.charFormat();
            if (!fragment.isValid() || !format.hasProperty(QTextFormat::FontPixelSize)) continue;
            const double pixels = format.intProperty(QTextFormat::FontPixelSize);
            format.clearProperty(QTextFormat::FontPixelSize);
            format.setFontPointSize(pixels * kPointsPerCssPixel);
            cursor.setPosition(fragment.position());
            cursor.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
            cursor.setCharFormat(format);
        }
    }
}
}  // namespace

bool printTextDocument(const QTextDocument& document, QPrinter& printer, QString& error) {
    // Declared before the copy so that the copy is destroyed first; the other way round the gate,
    // as its parent, would delete it and doc would delete it again.
    ResourceGate gate(document);
    std::unique_ptr<QTextDocument> doc(document.clone(&gate));
    // The screens size fonts in pixels (one point is one pixel); paper wants points.
    QFont font = doc->defaultFont();
    if (font.pixelSize() > 0) font.setPointSizeF(font.pixelSize());
    doc->setDefaultFont(font);
    pixelSizesToPoints(*doc);
    const QRectF content = contentRect(printer);
    // The layout must measure with the printer's metrics before the pages are counted, or the
    // count would follow the screen.
    doc->documentLayout()->setPaintDevice(&printer);
    doc->setDocumentMargin(0);
    doc->setPageSize(content.size());
    const auto [first, last] = pageRange(printer, doc->pageCount());
    QPainter painter;
    if (!painter.begin(&printer)) {
        error = "the printer could not be started";
        return false;
    }
    for (int page = first; page <= last; ++page) {
        if (page != first && !printer.newPage()) {
            error = "the printer refused a new page";
            return false;
        }
        painter.save();
        // With a content height of 1000, page 3 starts at 2000 in the document. Moving the painter
        // up by that much brings the slice to the top margin, and the clip, set after the move, is
        // in document coordinates.
        const double top = (page - 1) * content.height();
        painter.translate(content.left(), content.top() - top);
        QAbstractTextDocumentLayout::PaintContext context;
        context.clip = QRectF(0, top, content.width(), content.height());
        painter.setClipRect(context.clip);
        doc->documentLayout()->draw(&painter, context);
        painter.restore();
    }
    return painter.end();
}

void print(QWidget* parent, const QString& jobName, Renderer render) {
    if (!isPrintingAvailable()) {
        auto* alert = new ui::AlertView("Printing not supported",
                                        "Printing is not supported on this device", "Ok", {});
        alert->show();
        return;
    }
    if (!gPdfOutput.isEmpty()) {
        QPrinter printer(QPrinter::HighResolution);
        configurePrinter(printer, jobName);
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(gPdfOutput);
        runJob(printer, render);
        return;
    }
#if QT_CONFIG(printdialog)
    // The dialog holds a bare pointer, so the connected lambda shares ownership and keeps the
    // printer alive after print() has returned, until the dialog is destroyed.
    auto printer = std::make_shared<QPrinter>(QPrinter::HighResolution);
    configurePrinter(*printer, jobName);
    auto* dialog = new QPrintDialog(printer.get(), parent);
    dialog->setOption(QAbstractPrintDialog::PrintPageRange, true);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(dialog, &QDialog::accepted, dialog,
                     [printer, render] { runJob(*printer, render); });
    dialog->open();
#endif
}

}  // namespace zintar::printing

#include "print_support.moc"
