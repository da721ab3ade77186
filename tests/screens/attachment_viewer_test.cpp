// The attachment viewer: images, PDFs and text shown; Save into the Documents
// folder with the replace sheet and its failures; printing to a PDF file; kinds
// it cannot show handed to the desktop, never files that can run code.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QBuffer>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPdfDocument>
#include <QPdfView>
#include <QPdfWriter>
#include <QPushButton>
#include <QTextDocument>
#include <cstdlib>
#include <filesystem>

#include "mailui/attachment_saver.h"
#include "mailui/open_in.h"
#include "mailui/print_support.h"
#include "mailui/webview_for_attachment.h"
#include "platform/paths.h"
#include "tests/screens/file_dialog_support.h"
#include "tests/support/screen_test.h"
#include "ui/alert_view.h"
#include "ui/mail_page_browser.h"
#include "ui/navigation_controller.h"

namespace fs = std::filesystem;

namespace zintar::test {
namespace {

using Kind = AttachmentWebView::Kind;

// Root writes into folders that are not writable; while this lives the calling
// thread does not, as any other user would not.
class WithoutFileOverride {
  public:
    WithoutFileOverride() {
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        header_.pid = 0;
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        reduced[0].effective &=
            ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
        active_ = ::syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~WithoutFileOverride() {
        if (active_) ::syscall(SYS_capset, &header_, saved_);
    }

  private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool active_ = false;
};

QByteArray jpegBytes() {
    QImage image(1200, 900, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient sky(0, 0, 0, 900);
    sky.setColorAt(0, QColor(70, 130, 200));
    sky.setColorAt(1, QColor(230, 240, 250));
    p.fillRect(image.rect(), sky);
    p.setBrush(QColor(40, 90, 40));
    p.drawEllipse(QPoint(600, 1300), 900, 650);
    p.setBrush(QColor(250, 200, 60));
    p.drawEllipse(QPoint(950, 200), 90, 90);
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 85);
    return bytes;
}

void writePdf(const QString& path) {
    QPdfWriter writer(path);
    writer.setTitle("Weather outlook");
    QPainter p(&writer);
    QFont font("DejaVu Sans");
    font.setPointSize(24);
    p.setFont(font);
    p.drawText(QRect(0, 0, writer.width(), 800), Qt::AlignLeft, "Weather outlook");
    font.setPointSize(12);
    p.setFont(font);
    p.drawText(QRect(0, 1000, writer.width(), 4000), Qt::TextWordWrap,
               "Wind from the north-east, 15 to 20 knots, easing in the evening. "
               "Swell two metres. Visibility good.");
    writer.newPage();
    p.drawText(QRect(0, 0, writer.width(), 800), Qt::AlignLeft, "Second page");
}

template <std::size_t N>
QByteArray bytes(const char (&s)[N]) {
    return QByteArray(s, N - 1);
}

const char kNotes[] =
    "Crew list for the passage\n"
    "1. Anna - navigation\n"
    "2. Piet - engine\n"
    "3. Lou  - galley\n"
    "\n"
    "Fuel: 240 litres, water: 400 litres.\n";

class AttachmentViewerTest : public ScreenTest {
  protected:
    void SetUp() override {
        folder = QString::fromStdString(paths::applicationSupportDirectory()) + "/7C0FFEE5-ATT";
        fs::create_directories(folder.toStdString());
        OpenIn::setOpenerForTesting([this](const QUrl& url, const QString& type) {
            handed.push_back({url, type});
            return true;
        });
    }
    void TearDown() override {
        harness.reset();
        OpenIn::setOpenerForTesting({});
        printing::setPdfOutputForTesting({});
        printing::setPrintingAvailableForTesting(std::nullopt);
        ScreenTest::TearDown();
    }
    QString attachment(const QString& name, const QByteArray& bytes) {
        const QString path = folder + "/" + name;
        writeFileOrDie(path.toStdString(), bytes.toStdString());
        return path;
    }
    // Pushed as the reader pushes it, before it loads the file.
    webviewForAttachment* open(const QString& path) {
        harness = std::make_unique<ui::testing::ScreenHarness>();
        nav = harness->showInNavigationController(new ui::ViewController);
        viewer = new webviewForAttachment;
        viewer->setTheRequest(QUrl::fromLocalFile(path));
        nav->pushViewController(viewer, false);
        ui::testing::processEvents();
        return viewer;
    }
    std::string documents() { return paths::documentsDirectory(); }
    std::vector<std::string> documentEntries() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(documents()))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string logText() { return readFileOrDie(paths::logFile()); }
    bool pressSave() { return ui::testing::pressBarButton(viewer, "Save"); }

    struct Handed {
        QUrl url;
        QString type;
    };
    std::vector<Handed> handed;
    QString folder;
    std::unique_ptr<ui::testing::ScreenHarness> harness;
    ui::NavigationController* nav = nullptr;
    webviewForAttachment* viewer = nullptr;
};

TEST_F(AttachmentViewerTest, ShowsAnImageAPdfAndATextFile) {
    // An image loaded as bytes with its MIME type, as the reader does for "image" types.
    const QByteArray jpeg = jpegBytes();
    open(attachment("harbour.jpg", jpeg));
    EXPECT_EQ(viewer->title(), "harbour.jpg");
    viewer->webView()->loadData(jpeg, "image/jpeg");
    EXPECT_EQ(viewer->webView()->kind(), Kind::Image);
    EXPECT_EQ(viewer->webView()->image().size(), QSize(1200, 900));
    EXPECT_FALSE(viewer->isShowingUnsupported());
    harness->screenshot(screenshotName("jpeg"));

    // A PDF by its request.
    const QString pdf = folder + "/outlook.pdf";
    writePdf(pdf);
    open(pdf);
    viewer->webView()->loadRequest(QUrl::fromLocalFile(pdf));
    ASSERT_EQ(viewer->webView()->kind(), Kind::Pdf);
    EXPECT_EQ(viewer->webView()->pdfDocument()->pageCount(), 2);
    // Pages are drawn by a worker; wait until text shows on the first.
    QWidget* pdfViewport = viewer->webView()->pdfView()->viewport();
    EXPECT_TRUE(ui::testing::runUntil(
        [&] {
            const QImage shot = pdfViewport->grab().toImage();
            for (int y = 0; y < shot.height(); y += 2)
                for (int x = 0; x < shot.width(); x += 2)
                    if (qGray(shot.pixel(x, y)) < 60) return true;
            return false;
        },
        20));
    harness->screenshot(screenshotName("pdf"));

    // Text files as plain text: ".txt" by its bytes as "text/plain", ".c" by its request.
    const QString notes = attachment("crew.txt", kNotes);
    open(notes);
    viewer->webView()->loadData(kNotes, "text/plain");
    EXPECT_EQ(viewer->webView()->kind(), Kind::Text);
    EXPECT_EQ(viewer->webView()->textView()->toPlainText().trimmed(), QString(kNotes).trimmed());
    harness->screenshot(screenshotName("text"));

    const QString source = attachment("main.c", "int main(void) { return 0; }\n<b>not bold</b>\n");
    open(source);
    viewer->webView()->loadRequest(QUrl::fromLocalFile(source));
    EXPECT_EQ(viewer->webView()->kind(), Kind::Text);
    EXPECT_TRUE(viewer->webView()->textView()->toPlainText().contains("<b>not bold</b>"));
    // Latin-1 text that is not UTF-8 still reads.
    viewer->webView()->loadData("Caf\xe9 au lait", "text/plain");
    EXPECT_EQ(viewer->webView()->textView()->toPlainText(), QString::fromUtf8("Café au lait"));
}

// Whether any pixel of the image is close to the colour.
bool hasColour(const QImage& image, QColor colour) {
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (std::abs(c.red() - colour.red()) < 40 &&
                std::abs(c.green() - colour.green()) < 40 &&
                std::abs(c.blue() - colour.blue()) < 40)
                return true;
        }
    return false;
}

TEST_F(AttachmentViewerTest, HtmlShowsAndPrintsPicturesOnlyFromItsOwnFolder) {
    QImage own(40, 40, QImage::Format_RGB32);
    own.fill(Qt::blue);
    own.save(folder + "/pic.png");
    QImage foreign(40, 40, QImage::Format_RGB32);
    foreign.fill(Qt::red);
    const QString other = QString::fromStdString(paths::applicationSupportDirectory()) + "/other";
    fs::create_directories(other.toStdString());
    foreign.save(other + "/secret.png");
    fs::create_symlink((other + "/secret.png").toStdString(), (folder + "/link.png").toStdString());
    const QString page = attachment(
        "page.html",
        ("<html><body><h1>Menu</h1><p>Soup of the day</p><img src=\"pic.png\">"
         "<img src=\"../other/secret.png\"><img src=\"link.png\"><img src=\"" +
         QUrl::fromLocalFile(other + "/secret.png").toString() + "\"><img src=\"" + other +
         "/secret.png\"><img src=\"http://example.com/track.png\"></body></html>")
            .toUtf8());
    open(page);
    viewer->webView()->loadRequest(QUrl::fromLocalFile(page));
    ASSERT_EQ(viewer->webView()->kind(), Kind::Html);
    ui::MailPageBrowser* browser = viewer->webView()->textView();
    EXPECT_TRUE(browser->toPlainText().contains("Soup of the day"));
    const QImage shown = browser->viewport()->grab().toImage();
    EXPECT_TRUE(hasColour(shown, Qt::blue));
    EXPECT_FALSE(hasColour(shown, Qt::red));
    EXPECT_NE(logText().find("resource refused: http://example.com/track.png"), std::string::npos);

    const QString out = QString::fromStdString(data_.path()) + "/page.pdf";
    printing::setPdfOutputForTesting(out);
    ASSERT_TRUE(ui::testing::pressBarButton(viewer, "Print"));
    QPdfDocument printed;
    ASSERT_EQ(printed.load(out), QPdfDocument::Error::None);
    const QImage paper = printed.render(0, printed.pagePointSize(0).toSize());
    EXPECT_TRUE(hasColour(paper, Qt::blue));
    EXPECT_FALSE(hasColour(paper, Qt::red));
}

TEST_F(AttachmentViewerTest, SaveSaysWhereAsksBeforeReplacingAndSaveAsGoesAnywhere) {
    const QString path = attachment("crew.txt", "first version\n");
    open(path);
    viewer->webView()->loadRequest(QUrl::fromLocalFile(path));
    ASSERT_TRUE(documentEntries().empty());
    ASSERT_TRUE(pressSave());
    const std::string saved = documents() + "/crew.txt";
    EXPECT_EQ(readFileOrDie(saved), "first version\n");
    struct stat st {};
    ASSERT_EQ(::stat(saved.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0111, 0u);
    // It says where the file went.
    ui::AlertView* alert = ui::testing::visibleAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->title(), "Attachment saved");
    EXPECT_EQ(alert->message(),
              QString("\"crew.txt\" was saved in %1.").arg(QString::fromStdString(documents())));
    harness->screenshot(screenshotName("saved"));
    ASSERT_TRUE(ui::testing::pressAlertButton("Ok"));

    // The attachment changes; saving again asks first, with the keyboard on "Cancel".
    writeFileOrDie(path.toStdString(), "second version\n");
    ASSERT_TRUE(pressSave());
    ui::ActionSheet* sheet = ui::testing::visibleActionSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->title(), "The file already exists, do you want to replace it?");
    EXPECT_EQ(sheet->buttonTitleAtIndex(0), "Replace");
    EXPECT_EQ(sheet->buttonTitleAtIndex(1), QString::fromUtf8("Save As\u2026"));
    EXPECT_EQ(sheet->buttonTitleAtIndex(sheet->cancelButtonIndex()), "Cancel");
    EXPECT_EQ(sheet->defaultButtonIndex(), sheet->cancelButtonIndex());
    auto* focused = qobject_cast<QPushButton*>(ui::testing::focusedWidget());
    ASSERT_NE(focused, nullptr);
    EXPECT_EQ(focused->text(), "Cancel");
    EXPECT_NE(logText().find("file exists"), std::string::npos);
    harness->screenshot(screenshotName("replace"));
    // Return, and space, answer with the choice that loses nothing.
    ui::testing::pressKey(Qt::Key_Return);
    EXPECT_EQ(ui::testing::visibleActionSheet(), nullptr);
    EXPECT_EQ(readFileOrDie(saved), "first version\n");
    EXPECT_EQ(ui::testing::visibleAlert(), nullptr);

    ASSERT_TRUE(pressSave());
    ASSERT_TRUE(ui::testing::pressActionSheetButton("Replace"));
    EXPECT_EQ(readFileOrDie(saved), "second version\n");
    EXPECT_EQ(documentEntries(), std::vector<std::string>{"crew.txt"});
    ASSERT_TRUE(ui::testing::pressAlertButton("Ok"));

    // Save As: the desktop's dialog, under the file's name; the copy goes where it says.
    TempDir elsewhere;
    for (const bool fromTheSheet : {false, true}) {
        SCOPED_TRACE(fromTheSheet ? "from the sheet" : "from the toolbar");
        if (fromTheSheet) {
            ASSERT_TRUE(pressSave());
            ASSERT_TRUE(ui::testing::pressActionSheetButton(QString::fromUtf8("Save As\u2026")));
        } else {
            ASSERT_TRUE(ui::testing::pressBarButton(viewer, QString::fromUtf8("Save As\u2026")));
        }
        QFileDialog* dialog = openFileDialog();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
        EXPECT_EQ(dialog->findChild<QLineEdit*>("fileNameEdit")->text(), "crew.txt");
        const std::string target =
            elsewhere.file(fromTheSheet ? "crew (second).txt" : "crew list.txt");
        ASSERT_TRUE(chooseInFileDialog(dialog, QString::fromStdString(target)));
        ASSERT_TRUE(ui::testing::runUntil([&] { return ui::testing::visibleAlert() != nullptr; }));
        EXPECT_EQ(readFileOrDie(target), "second version\n");
        alert = ui::testing::visibleAlert();
        EXPECT_EQ(alert->title(), "Attachment saved");
        EXPECT_TRUE(alert->message().contains(QString::fromStdString(elsewhere.path())))
            << alert->message().toStdString();
        ASSERT_TRUE(ui::testing::pressAlertButton("Ok"));
    }
    EXPECT_EQ(documentEntries(), std::vector<std::string>{"crew.txt"});
}

TEST_F(AttachmentViewerTest, SaveStaysInsideDocumentsAndTakesOnlyFilesOfTheApplication) {
    // A link in Documents with the attachment's name: "Replace" replaces the link, never
    // what it points to.
    TempDir outside;
    writeFileOrDie(outside.file("notes.txt"), "keep me");
    const QString path = attachment("notes.txt", "from mail");
    fs::create_symlink(outside.file("notes.txt"), documents() + "/notes.txt");
    open(path);
    ASSERT_TRUE(pressSave());
    ASSERT_TRUE(ui::testing::pressActionSheetButton("Replace"));
    ASSERT_TRUE(ui::testing::pressAlertButton("Ok"));
    EXPECT_EQ(readFileOrDie(outside.file("notes.txt")), "keep me");
    EXPECT_FALSE(fs::is_symlink(documents() + "/notes.txt"));
    EXPECT_EQ(readFileOrDie(documents() + "/notes.txt"), "from mail");

    // Sources that are not attachments of the application, and names that are not one
    // usable name, are refused with a log line and an alert.
    writeFileOrDie(outside.file("passwd"), "root:x:0:0");
    fs::create_symlink(outside.file("passwd"), (folder + "/innocent.txt").toStdString());
    const QString refused[] = {QString::fromStdString(outside.file("passwd")),
                               folder + "/innocent.txt", folder + "/..", folder + "/"};
    for (const QString& source : refused) {
        SCOPED_TRACE(source.toStdString());
        open(source);
        ASSERT_TRUE(pressSave());
        ui::AlertView* alert = ui::testing::visibleAlert();
        ASSERT_NE(alert, nullptr);
        EXPECT_EQ(alert->title(), "Attachment not saved");
        ASSERT_TRUE(ui::testing::pressAlertButton("Ok"));
        EXPECT_EQ(documentEntries(), std::vector<std::string>{"notes.txt"});
    }
    EXPECT_NE(logText().find("attachment not saved"), std::string::npos);
}

TEST_F(AttachmentViewerTest, AFailedSaveShowsAnAlert) {
    const QString path = attachment("crew.txt", kNotes);
    open(path);
    ::chmod(documents().c_str(), 0500);
    {
        WithoutFileOverride asAnyUser;
        const std::string probe = documents() + "/probe";
        const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd >= 0) ::close(fd);
        ASSERT_LT(fd, 0) << "Documents must not be writable";
        ASSERT_TRUE(pressSave());
    }
    ::chmod(documents().c_str(), 0700);
    ui::AlertView* alert = ui::testing::visibleAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->title(), "Attachment not saved");
    EXPECT_TRUE(alert->message().contains("crew.txt"));
    EXPECT_EQ(alert->buttonTitleAtIndex(0), "Ok");
    harness->screenshot(screenshotName());
    ASSERT_TRUE(ui::testing::pressAlertButton("Ok"));
    EXPECT_NE(logText().find("file save error is"), std::string::npos);
    EXPECT_TRUE(documentEntries().empty());
}

TEST_F(AttachmentViewerTest, PrintsTextToPdfWithTheJobNameAndMargins) {
    const QString path = attachment("crew.txt", kNotes);
    open(path);
    viewer->webView()->loadData(kNotes, "text/plain");
    const QList<ui::BarButtonItem*> items = viewer->toolbarItems();
    ASSERT_FALSE(items.isEmpty());
    EXPECT_EQ(items.last(), viewer->printButton());
    EXPECT_EQ(items.first(), viewer->saveButton());

    const QString out = QString::fromStdString(data_.path()) + "/printed.pdf";
    printing::setPdfOutputForTesting(out);
    ASSERT_TRUE(ui::testing::pressBarButton(viewer, "Print"));
    // poppler's reading of the file holds the attachment's text.
    const std::string textFile = data_.path() + "/printed.txt";
    ASSERT_EQ(std::system(("pdftotext '" + out.toStdString() + "' '" + textFile + "'").c_str()), 0);
    const std::string text = readFileOrDie(textFile);
    EXPECT_NE(text.find("Crew list for the passage"), std::string::npos) << text;
    EXPECT_NE(text.find("Fuel: 240 litres, water: 400 litres."), std::string::npos) << text;
    QPdfDocument printed;
    ASSERT_EQ(printed.load(out), QPdfDocument::Error::None);
    ASSERT_GE(printed.pageCount(), 1);
    EXPECT_EQ(printed.metaData(QPdfDocument::MetaDataField::Title).toString(), "crew.txt");
    // Ink only inside 72 points from the top and the left, at most 432 points wide.
    const QSizeF page = printed.pagePointSize(0);
    QImage shot(page.toSize(), QImage::Format_RGB32);
    shot.fill(Qt::white);
    QPainter(&shot).drawImage(0, 0, printed.render(0, page.toSize()));
    int left = shot.width(), right = 0, top = shot.height();
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            if (qGray(shot.pixel(x, y)) < 128) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
            }
    EXPECT_GE(left, 71);
    EXPECT_GE(top, 71);
    EXPECT_LE(right, 72 + 432);

    // A long file runs over several pages and loses no line at a page break.
    QByteArray log;
    for (int i = 1; i <= 150; ++i) log += QByteArray("Log line ") + QByteArray::number(i) + "\n";
    const QString longPath = attachment("log.txt", log);
    open(longPath);
    viewer->webView()->loadRequest(QUrl::fromLocalFile(longPath));
    ASSERT_TRUE(ui::testing::pressBarButton(viewer, "Print"));
    QPdfDocument longDoc;
    ASSERT_EQ(longDoc.load(out), QPdfDocument::Error::None);
    EXPECT_GE(longDoc.pageCount(), 3);
    ASSERT_EQ(std::system(("pdftotext '" + out.toStdString() + "' '" + textFile + "'").c_str()), 0);
    const std::string longText = readFileOrDie(textFile);
    for (int i = 1; i <= 150; ++i)
        EXPECT_NE(longText.find("Log line " + std::to_string(i) + "\n"), std::string::npos) << i;
}

TEST_F(AttachmentViewerTest, WithoutPrintingThePrintItemGoes) {
    printing::setPrintingAvailableForTesting(false);
    const QString path = attachment("crew.txt", kNotes);
    open(path);
    ASSERT_EQ(viewer->toolbarItems().size(), 3);
    EXPECT_EQ(viewer->toolbarItems().first(), viewer->saveButton());
    EXPECT_EQ(viewer->toolbarItems()[1], viewer->saveAsButton());
    EXPECT_FALSE(viewer->toolbarItems().contains(viewer->printButton()));
    viewer->print();
    ui::AlertView* alert = ui::testing::visibleAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->title(), "Printing not supported");
    EXPECT_EQ(alert->message(), "Printing is not supported on this device");
    EXPECT_TRUE(ui::testing::pressAlertButton("Ok"));
}

TEST_F(AttachmentViewerTest, KindsItCannotShowOfferTheHandOffAndSave) {
    struct Case {
        const char* name;
        QByteArray bytes;
        const char* type;  // nullptr: refused, Save is offered
    };
    const Case cases[] = {
        {"charts.zip", bytes("PK\x03\x04 zipped"), "application/zip"},
        {"forecast.grb", bytes("GRIB\x00\x01\xff\x02"), "data/grib"},
        {"budget.xls", bytes("\xD0\xCF\x11\xE0 sheet"), "application/xls"},
        {"setup.exe", bytes("MZ\x90\x00\x03\x00"), nullptr},
        {"viewer.bin", bytes("\177ELF\x02\x01\x01"), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        handed.clear();
        const QString path = attachment(c.name, c.bytes);
        open(path);
        viewer->webView()->loadRequest(QUrl::fromLocalFile(path));
        ASSERT_TRUE(viewer->isShowingUnsupported());
        EXPECT_FALSE(viewer->printButton()->isEnabled());
        auto* name = viewer->unsupportedView()->findChild<QLabel*>("nameLabel");
        auto* size = viewer->unsupportedView()->findChild<QLabel*>("sizeLabel");
        EXPECT_EQ(name->text(), c.name);
        EXPECT_EQ(size->text(), QLocale().formattedDataSize(c.bytes.size()));
        if (std::string(c.name) == "charts.zip") harness->screenshot(screenshotName("zip"));
        ASSERT_TRUE(
            ui::testing::tapButton(viewer->unsupportedView(), "Open in Another Application"));
        if (c.type) {
            ASSERT_EQ(handed.size(), 1u);
            EXPECT_EQ(handed[0].url, QUrl::fromLocalFile(path));
            EXPECT_EQ(handed[0].type, c.type);
            EXPECT_EQ(ui::testing::visibleAlert(), nullptr);
            continue;
        }
        EXPECT_TRUE(handed.empty());
        ui::AlertView* alert = ui::testing::visibleAlert();
        ASSERT_NE(alert, nullptr);
        EXPECT_EQ(alert->buttonTitleAtIndex(1), "Save");
        ASSERT_TRUE(ui::testing::pressAlertButton("Save"));
        EXPECT_EQ(readFileOrDie(documents() + "/" + c.name), c.bytes.toStdString());
        ASSERT_TRUE(ui::testing::pressAlertButton("Ok"));
    }
    EXPECT_NE(logText().find("webview attachment load error"), std::string::npos);

    // Bytes that do not decode as their type stand in the same way.
    const QString broken = attachment("broken.jpg", "not a picture");
    open(broken);
    viewer->webView()->loadData("not a picture", "image/jpeg");
    EXPECT_TRUE(viewer->isShowingUnsupported());
}

TEST(OpenInRules, TypesByExtensionAndFilesThatCanRunCode) {
    EXPECT_EQ(documentTypeForExtension("grb"), "data/grib");
    EXPECT_EQ(documentTypeForExtension("GRB"), "data/grib");
    EXPECT_EQ(documentTypeForExtension("bz2"), "application/bzip2");
    EXPECT_EQ(documentTypeForExtension("gz"), "application/gz");
    EXPECT_EQ(documentTypeForExtension("zip"), "application/zip");
    EXPECT_EQ(documentTypeForExtension("pdf"), "application/pdf");

    TempDir dir;
    struct Case {
        const char* name;
        const char* bytes;
        bool runs;
    };
    const Case cases[] = {
        {"launch.desktop", "[Desktop Entry]\nExec=x\n", true},
        {"shortcut.txt", "\n[Desktop Entry]\nExec=x\n", true},
        {"libgrib.so.2", "data", true},
        {"libgrib.so", "data", true},
        {"install.sh", "echo", true},
        {"readme.txt", "#!/bin/sh\nrm -rf ~\n", true},
        {"tool.PL", "print 1", true},
        {"plot.py", "print(1)", true},
        {"app.jar", "PK\x03\x04", true},
        {"SETUP.EXE", "MZ", true},
        {"run.bat", "echo", true},
        {"tool.AppImage", "x", true},
        {"data.dat", "\177ELF\x02\x01", true},
        {"report.pdf", "%PDF-1.4\n", false},
        {"charts.zip", "PK\x03\x04", false},
        {"notes.txt", "plain words\n", false},
        {"forecast.grb", "GRIB", false},
        {"photo.jpg", "\xFF\xD8\xFF", false},
    };
    for (const Case& c : cases) {
        writeFileOrDie(dir.file(c.name), c.bytes);
        EXPECT_EQ(canRunCode(QString::fromStdString(dir.file(c.name))), c.runs) << c.name;
    }
    // Execute bits make any file count.
    writeFileOrDie(dir.file("plain.dat"), "plain words\n");
    ::chmod(dir.file("plain.dat").c_str(), 0700);
    EXPECT_TRUE(canRunCode(QString::fromStdString(dir.file("plain.dat"))));
}

}  // namespace
}  // namespace zintar::test
