#pragma once
// Printing of mail pages and attachments. Every job is set up the same way: the
// job name it is given, duplex along the long edge, 72-point margins on all four
// sides and at most 432 points of content width. The program asks where to print
// with the print dialog (page range offered); tests send jobs to a PDF file.
#include <QRectF>
#include <QString>
#include <functional>
#include <optional>

class QPrinter;
class QTextDocument;
class QWidget;

namespace zintar::printing {

// Whether this build can print (without it the screens drop their print item).
bool isPrintingAvailable();
void setPrintingAvailableForTesting(std::optional<bool> available);
// Tests: jobs go straight to this PDF file, without the dialog. Empty restores the dialog.
void setPdfOutputForTesting(const QString& path);

// Draws the job into the printer; false with a reason when it could not.
using Renderer = std::function<bool(QPrinter& printer, QString& error)>;

// Prints a job. A job that cannot complete logs "Printing could not complete because
// of error: %@"; without printing the alert "Printing not supported" is shown instead.
void print(QWidget* parent, const QString& jobName, Renderer render);

// The job set-up above, applied to a printer.
void configurePrinter(QPrinter& printer, const QString& jobName);
// Where the content goes on the page, in the printer's device pixels (full page).
QRectF contentRect(const QPrinter& printer);
// The pages the job asks for: from and to (1-based), clamped to the document's pages.
std::pair<int, int> pageRange(const QPrinter& printer, int pageCount);
// Lays the document out in the content rectangle and prints it page by page.
bool printTextDocument(const QTextDocument& document, QPrinter& printer, QString& error);

}  // namespace zintar::printing
