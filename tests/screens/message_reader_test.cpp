// The message reader: its two pages over imported mail, the links to
// attachments and attached messages with their refusals, no script and no
// network, printing, moving, the options and hiding the header.
#include <QAbstractTextDocumentLayout>
#include <QBuffer>
#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QImage>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QPainter>
#include <QPdfDocument>
#include <QPdfWriter>
#include <QProcess>
#include <QRegularExpression>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <cstdlib>
#include <filesystem>

#include "mailui/compose_message_vc.h"
#include "mailui/mail_folder_vc.h"
#include "mailui/open_in.h"
#include "mailui/print_support.h"
#include "mailui/select_folder_vc.h"
#include "mailui/the_message_vc.h"
#include "mailui/webview_for_attachment.h"
#include "platform/paths.h"
#include "store/store.h"
#include "tests/screens/mail_screen_fixture.h"
#include "ui/alert_view.h"
#include "ui/navigation_controller.h"
#include "ui/window.h"

namespace fs = std::filesystem;

namespace zintar::test {
namespace {

using Kind = AttachmentWebView::Kind;

QByteArray pdfBytes() {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    QPainter p(&writer);
    QFont font("DejaVu Sans");
    font.setPointSize(14);
    p.setFont(font);
    p.drawText(QRect(0, 0, writer.width(), 800), Qt::AlignLeft, "Passage plan");
    p.end();
    return bytes;
}

QByteArray jpegBytes() {
    QImage image(320, 200, QImage::Format_RGB32);
    image.fill(QColor(70, 130, 200));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 80);
    return bytes;
}

struct Part {
    std::string name, type;
    QByteArray bytes;
};

// A multipart/mixed mail file: a text part and the parts given as attachments.
std::string mailWithAttachments(const std::string& xid, const std::string& subject,
                                const std::vector<Part>& parts) {
    std::string eml =
        "X-QZM-ID: " + xid +
        "\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.org\r\nSubject: " + subject +
        "\r\nDate: Tue, 05 Mar 2024 10:20:30 +0000\r\nMime-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
        "Content-Type: text/plain\r\n\r\nThe files for the passage.\r\n";
    for (const Part& p : parts) {
        // A picture sent without a disposition is linked, not shown in the page.
        const bool picture = p.type.starts_with("image/");
        eml += "--b\r\nContent-Type: " + p.type + "; name=\"" + p.name + "\"\r\n" +
               (picture ? "" : "Content-Disposition: attachment; filename=\"" + p.name + "\"\r\n") +
               "Content-Transfer-Encoding: base64\r\n\r\n" + p.bytes.toBase64().toStdString() +
               "\r\n";
    }
    return eml + "--b--\r\n";
}

class MessageReaderTest : public MailScreenTest {
  protected:
    void SetUp() override {
        MailScreenTest::SetUp();
        OpenIn::setOpenerForTesting([this](const QUrl& url, const QString& type) {
            handedOff.emplace_back(url.toLocalFile(), type);
            return true;
        });
    }
    void TearDown() override {
        MailScreenTest::TearDown();
        OpenIn::setOpenerForTesting({});
        printing::setPrintingAvailableForTesting(std::nullopt);
        printing::setPdfOutputForTesting({});
    }
    // The message in a reader pushed over the list of its mailbox.
    theMessageVC* open(const Message_zintar& message) {
        showList(message.mailbox());
        reader = new theMessageVC(hub);
        reader->setTheMessage(message);
        reader->setFolderVC(list);
        nav->pushViewController(reader, false);
        ui::testing::processEvents();
        return reader;
    }
    // The targets of the links in the body page, in page order.
    QStringList bodyLinks() { return reader->bodyView()->shownPage().targets; }
    QString linkTo(const QString& fileName) {
        for (const QString& t : bodyLinks())
            if (t.contains(":" + QUrl::toPercentEncoding(fileName, "/") + ":")) return t;
        return {};
    }
    std::string logText() {
        std::string text;
        paths::readFile(paths::logFile(), text);
        return text;
    }
    // Clicks the middle of the text `label` in a page, as a user clicks a link.
    bool clickLink(ReaderPageBrowser* page, const QString& label) {
        QTextCursor found = page->document()->find(label);
        if (found.isNull()) return false;
        QTextCursor cursor(page->document());
        cursor.setPosition(found.selectionStart() + static_cast<int>(label.size()) / 2);
        page->setTextCursor(cursor);
        page->ensureCursorVisible();
        ui::testing::click(page->viewport(), page->cursorRect(cursor).center());
        return true;
    }

    theMessageVC* reader = nullptr;
    std::vector<std::pair<QString, QString>> handedOff;
};

TEST_F(MessageReaderTest, HeaderAndBodyOfThePlainHtmlRelatedAndForwardFixtures) {
    for (const char* f :
         {"plain_crlf.eml", "html_style_script.eml", "related.eml", "attached_message.eml"})
        put(f);
    importMail();
    struct Case {
        const char* xid;
        QStringList header, body;
    };
    const Case cases[] = {
        {"P1",
         {"Ann Walker", "Bob, carol@example.org", "Dan", "Plain with CRLF"},
         {"Hello <Bob> & co,"}},
        {"H1",
         {"News", "bob@example.org", "HTML with style and script"},
         {"Visit our site", "Done & dusted"}},
        {"R1", {"Ann", "Related images"}, {"Logo:", "the parts of it"}},
        {"F1", {"Ann", "Fwd: lunch"}, {"See below.", "Lunch & more"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xid);
        open(byXID(c.xid));
        const QString header = reader->headerView()->toPlainText();
        for (const QString& s : c.header) EXPECT_TRUE(header.contains(s)) << header;
        const QString body = reader->bodyView()->toPlainText();
        for (const QString& s : c.body) EXPECT_TRUE(body.contains(s)) << body;
        EXPECT_FALSE(body.contains("alert(")) << body;
        harness->screenshot(screenshotName(c.xid));
    }
    // The related pictures come from the message's own "parts" folder.
    const Message_zintar related = byXID("R1");
    open(related);
    const QRegularExpression src("src=\"([^\"]+)\"");
    int pictures = 0;
    for (auto it = src.globalMatch(reader->bodyHTML()); it.hasNext(); ++pictures) {
        const QUrl name(it.next().captured(1));
        const auto path = reader->pages().resourcePath(name);
        ASSERT_TRUE(path) << name.toString().toStdString();
        EXPECT_TRUE(QFileInfo(*path).isFile());
        EXPECT_TRUE(path->startsWith(QString::fromStdString(support())));
    }
    EXPECT_EQ(pictures, 2);
    EXPECT_EQ(logText().find("resource refused"), std::string::npos);
}

TEST_F(MessageReaderTest, HeaderValuesAndPlainTextShowAsTyped) {
    Message_zintar m = store().insertMessage();
    m.setMailbox(box(MailboxIndex::kInbox));
    m.setStatus(MessageStatus::kUnread);
    m.setSubjectLine("<b>x</b> __to_names__");
    m.setMessageBody("a<b>\r\n& c");
    fromAddress sender = store().insertFromAddress();
    sender.setName("");
    sender.setEmailAddress("ann@example.org");
    m.setFromAddressee(sender);
    for (auto [name, bcc] : {std::pair{"Carol", false}, {"", false}, {"Dan", true}}) {
        ccAddressee cc = store().insertCcAddressee();
        cc.setName(name);
        cc.setEmailAddress("x@example.org");
        cc.setIsBCCAddress(bcc);
        m.addCcAddressesObject(cc);
    }
    ASSERT_TRUE(hub.mocSave());
    open(m);
    EXPECT_EQ(m.status(), MessageStatus::kRead);
    const QString header = reader->headerView()->toPlainText();
    EXPECT_TRUE(header.contains("<b>x</b> __to_names__")) << header;
    EXPECT_TRUE(header.contains("ann@example.org")) << header;
    EXPECT_TRUE(header.contains("Carol, Dan")) << header;
    // Plain text escaped, then CR and LF each a break, inside the HTML 4.01 frame.
    EXPECT_TRUE(reader->bodyHTML().contains("<body>a&lt;b&gt;<br><br>&amp; c</body></html>"))
        << reader->bodyHTML().toStdString();
    EXPECT_TRUE(reader->bodyHTML().startsWith("<!DOCTYPE HTML PUBLIC"));
    EXPECT_EQ(reader->bodyView()->toPlainText(), "a<b>\n\n& c");

    // Without a sender the account's name stands in.
    m.setFromAddressee(fromAddress());
    MessagePages pages(hub);
    pages.setTheMessage(m);
    EXPECT_TRUE(pages.headerHTML().contains("Ann Walker"));
}

// The date in the header is the locale's medium date and short time, never with seconds.
TEST_F(MessageReaderTest, TheHeaderDateIsTheMediumDateAndTheShortTime) {
    Message_zintar m = store().insertMessage();
    m.setDateSent(Date{
        static_cast<double>(QDateTime(QDate(2024, 3, 5), QTime(10, 20, 30)).toSecsSinceEpoch())});
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    const struct {
        QLocale locale;
        QString date;
    } cases[] = {{english, "Mar 5, 2024, 10:20 AM"}, {QLocale::c(), "5 Mar 2024, 10:20<"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale.name().toStdString());
        QLocale::setDefault(c.locale);
        const QString header = MessagePages(hub).buildHeaderPage(m);
        EXPECT_TRUE(header.contains(c.date)) << header.toStdString();
    }
    QLocale::setDefault(english);
}

TEST_F(MessageReaderTest, BodyPagesGetTheStyleSheetTheTextDivisionAndClosedDivisions) {
    const struct {
        std::string html, text, expected;
    } cases[] = {
        {"<html><HEAD></HEAD><Body>x</DIV y</body></html>", "",
         "<html><HEAD><link rel=\"stylesheet\" type=\"text/css\" href=\"ZintarMessage.css\"></head>"
         "<body><div id='MessageText'>x</DIV> y</div></body></html>"},
        {"<body>ends in </div", "", "<body><div id='MessageText'>ends in </div"},
        {"", "", ""},
        {"", "one\ntwo", "<body>one<br>two</body></html>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.html + "|" + c.text);
        Message_zintar m = store().insertMessage();
        m.setMessageBodyHTML(c.html);
        m.setMessageBody(c.text);
        const QString page = MessagePages::buildBodyPage(m);
        EXPECT_TRUE(page.endsWith(QString::fromStdString(c.expected))) << page.toStdString() << "\n"
                                                                       << c.expected;
    }
}

TEST_F(MessageReaderTest, AttachmentLinksReachTheViewerOrTheHandOffByKind) {
    const std::vector<Part> parts = {
        {"passage plan.pdf", "application/pdf", pdfBytes()},
        {"deck.jpg", "image/jpeg", jpegBytes()},
        {"crew.txt", "text/plain", "Anna, Piet, Lou\n"},
        {"charts.zip", "application/zip", QByteArray("PK\x05\x06", 4) + QByteArray(18, '\0')},
        {"wind.grb", "application/octet-stream", "GRIB....7777"},
        {"slides.key", "application/vnd.apple.keynote",
         QByteArray("PK\x03\x04", 4) + QByteArray(40, '\0')},
        {"setup.sh", "application/x-sh", "#!/bin/sh\necho hello\n"},
        {"tool.bin", "application/octet-stream",
         QByteArray("\x7f"
                    "ELF\x02\x01\x01",
                    7)},
    };
    putBytes("att.eml", mailWithAttachments("ATT1", "Files", parts));
    importMail();
    Message_zintar m = byXID("ATT1");
    const std::string folder = m.theAttachmentFolder().filePath();
    for (const Part& p : parts) {
        ASSERT_TRUE(fs::exists(folder + "/" + p.name)) << p.name;
        // Attachments never carry execute bits.
        EXPECT_EQ(fs::status(folder + "/" + p.name).permissions() &
                      (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec),
                  fs::perms::none)
            << p.name;
    }
    open(m);
    harness->screenshot(screenshotName("reader"));

    // A click on the PDF's name opens the viewer with the document.
    ASSERT_TRUE(clickLink(reader->bodyView(), "passage plan.pdf"));
    auto* viewer = qobject_cast<webviewForAttachment*>(nav->topViewController());
    ASSERT_NE(viewer, nullptr);
    EXPECT_EQ(viewer->theRequest(),
              QUrl::fromLocalFile(QString::fromStdString(folder + "/passage plan.pdf")));
    EXPECT_EQ(viewer->webView()->kind(), Kind::Pdf);
    harness->screenshot(screenshotName("pdf"));
    ASSERT_TRUE(ui::testing::pressBackButton(nav));

    const struct {
        QString name;
        Kind kind;
    } shown[] = {
        {"deck.jpg", Kind::Image}, {"crew.txt", Kind::Text}, {"slides.key", Kind::Unsupported}};
    for (const auto& s : shown) {
        SCOPED_TRACE(s.name.toStdString());
        const QString link = linkTo(s.name);
        ASSERT_FALSE(link.isEmpty());
        reader->followLink(link);
        viewer = qobject_cast<webviewForAttachment*>(nav->topViewController());
        ASSERT_NE(viewer, nullptr);
        EXPECT_EQ(viewer->theRequest().fileName(), s.name);
        EXPECT_EQ(viewer->webView()->kind(), s.kind);
        ASSERT_TRUE(ui::testing::pressBackButton(nav));
    }
    EXPECT_EQ(nav->topViewController(), reader);
    EXPECT_TRUE(handedOff.empty());

    // Other kinds go to the desktop's application for them, never a file that runs code.
    reader->followLink(linkTo("charts.zip"));
    reader->followLink(linkTo("wind.grb"));
    const std::vector<std::pair<QString, QString>> expected = {
        {QString::fromStdString(folder + "/charts.zip"), "application/zip"},
        {QString::fromStdString(folder + "/wind.grb"), "data/grib"}};
    EXPECT_EQ(handedOff, expected);
    for (const QString name : {"setup.sh", "tool.bin"}) {
        SCOPED_TRACE(name.toStdString());
        reader->followLink(linkTo(name));
        EXPECT_EQ(handedOff.size(), 2u);
        ui::AlertView* alert = ui::testing::visibleAlert();
        ASSERT_NE(alert, nullptr);
        EXPECT_EQ(alert->title(), "Not opened");
        ASSERT_TRUE(ui::testing::pressAlertButton("Cancel"));
    }
    EXPECT_EQ(nav->topViewController(), reader);
}

// Where the first picture of the page stands in the viewport, as laid out.
QRect pictureRect(ReaderPageBrowser* page) {
    QTextDocument* doc = page->document();
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            if (!it.fragment().charFormat().isImageFormat()) continue;
            const int at = it.fragment().position() - b.position();
            const QTextLine line = b.layout()->lineForTextPosition(at);
            const QRectF block = doc->documentLayout()->blockBoundingRect(b);
            const qreal left = line.cursorToX(at), right = line.cursorToX(at + 1);
            const QPoint scrolled(page->horizontalScrollBar()->value(),
                                  page->verticalScrollBar()->value());
            return QRectF(block.left() + left, block.top() + line.y(), right - left, line.height())
                .toRect()
                .translated(-scrolled);
        }
    }
    return {};
}

TEST_F(MessageReaderTest, APictureInThePageFitsItsWidthAndOpensInTheViewer) {
    QImage wide(1600, 900, QImage::Format_RGB32);
    wide.fill(QColor(40, 110, 160));
    QPainter(&wide).fillRect(1400, 0, 200, 900, QColor(220, 120, 40));  // the right edge
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    wide.save(&buffer, "JPEG", 80);
    // With a disposition the picture is shown in the page.
    std::string eml =
        "X-QZM-ID: PIC1\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.org\r\n"
        "Subject: Harbour\r\nMime-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
        "Content-Type: text/plain\r\n\r\nThe harbour at noon.\r\n--b\r\n"
        "Content-Type: image/jpeg; name=\"harbour.jpg\"\r\n"
        "Content-Disposition: attachment; filename=\"harbour.jpg\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n" +
        jpeg.toBase64().toStdString() + "\r\n--b--\r\n";
    putBytes("pic.eml", eml);
    importMail();
    open(byXID("PIC1"));
    ReaderPageBrowser* body = reader->bodyView();
    ASSERT_EQ(bodyLinks().size(), 1);
    EXPECT_TRUE(bodyLinks()[0].startsWith("fake://")) << bodyLinks()[0].toStdString();

    // Scaled down to the page's width, its shape kept: no sideways scrolling.
    QRect picture = pictureRect(body);
    EXPECT_GT(picture.width(), 300);
    EXPECT_LE(picture.right(), body->viewport()->width());
    EXPECT_NEAR(double(picture.height()) / picture.width(), 900.0 / 1600, 0.02);
    EXPECT_EQ(body->horizontalScrollBar()->maximum(), 0);
    harness->screenshot(screenshotName("fitted"));
    // A narrower window fits it again.
    harness->window()->resize(500, 700);
    ui::testing::processEvents();
    picture = pictureRect(body);
    EXPECT_LE(picture.right(), body->viewport()->width());
    EXPECT_EQ(body->horizontalScrollBar()->maximum(), 0);
    harness->screenshot(screenshotName("narrow"));

    // A click on the picture opens it in the viewer, where Save and Print are.
    const std::string file = byXID("PIC1").theAttachmentFolder().filePath() + "/harbour.jpg";
    ui::testing::click(body->viewport(), pictureRect(body).center());
    auto* viewer = qobject_cast<webviewForAttachment*>(nav->topViewController());
    ASSERT_NE(viewer, nullptr);
    EXPECT_EQ(viewer->theRequest(), QUrl::fromLocalFile(QString::fromStdString(file)));
    EXPECT_EQ(viewer->webView()->kind(), Kind::Image);
    EXPECT_NE(ui::testing::findBarButtonItem(viewer, "Save"), nullptr);
    EXPECT_NE(ui::testing::findBarButtonItem(viewer, "Print"), nullptr);
    harness->screenshot(screenshotName("viewer"));
    ASSERT_TRUE(ui::testing::pressBackButton(nav));

    // Its context menu leads with "Open", which does the same.
    std::unique_ptr<QMenu> menu(body->contextMenuAt(pictureRect(body).center()));
    ASSERT_FALSE(menu->actions().isEmpty());
    EXPECT_EQ(menu->actions()[0]->text(), "Open");
    menu->actions()[0]->trigger();
    viewer = qobject_cast<webviewForAttachment*>(nav->topViewController());
    ASSERT_NE(viewer, nullptr);
    EXPECT_EQ(viewer->webView()->kind(), Kind::Image);
    ASSERT_TRUE(ui::testing::pressBackButton(nav));
    // Away from any link the menu is the standard one.
    menu.reset(body->contextMenuAt(QPoint(body->viewport()->width() - 2, 2)));
    for (QAction* a : menu->actions()) EXPECT_NE(a->text(), "Open");
}

TEST_F(MessageReaderTest, LinksAndPicturesOutsideTheMessagesFolderDoNothing) {
    putBytes("a.eml", mailWithAttachments("OWN", "Own", {{"own.txt", "text/plain", "own"}}));
    putBytes("b.eml", mailWithAttachments("OTHER", "Other", {{"other.txt", "text/plain", "x"}}));
    importMail();
    Message_zintar own = byXID("OWN"), other = byXID("OTHER");
    const std::string ownFolder = own.theAttachmentFolder().filePath();
    const QString ownName = QString::fromStdString(fs::path(ownFolder).filename().string());
    const QString otherName = QString::fromStdString(
        fs::path(other.theAttachmentFolder().filePath()).filename().string());
    writeFileOrDie(support() + "/secret.txt", "secret");
    test::TempDir outside;
    writeFileOrDie(outside.file("outside.txt"), "outside");
    fs::create_symlink(outside.file("outside.txt"), ownFolder + "/link.txt");
    const QString prefix = "fake://../Library/Application Support/";
    const QStringList hostile = {
        prefix + ownName + ":../../secret.txt:text/plain",
        prefix + ownName + ":..%2F..%2Fsecret.txt:text/plain",
        prefix + ownName + ":link.txt:text/plain",
        prefix + otherName + ":other.txt:text/plain",
        prefix + ownName + "/..:secret.txt:text/plain",
        "fake://" + QString::fromStdString(ownFolder) + ":own.txt:text/plain",
        prefix + ownName + ":own.txt:text/plain:extra",
        "fake://a://b",
        "message://nothing%20like%20it",
        "javascript:alert(1)",
        "xxxx://example.org/",
        "file:///etc/passwd",
    };
    QString page = "<html><head></head><body>";
    for (int i = 0; i < hostile.size(); ++i)
        page += "<div class='attachment' onclick='window.location = \"" + hostile[i] +
                "\"'><div class='fileLink'>link " + QString::number(i) + "</div></div>";
    page += "<img src='../Library/Application Support/" + ownName +
            "/../../secret.txt'>"
            "<img src='../Library/Application Support/" +
            otherName +
            "/other.txt'>"
            "<img src='file:///etc/passwd'></body></html>";
    own.setMessageBodyHTML(page.toStdString());
    ASSERT_TRUE(hub.mocSave());
    open(own);
    harness->screenshot(screenshotName());
    // The two pictures named under Application Support are links too, refused as well.
    ASSERT_EQ(bodyLinks().size(), hostile.size() + 2);
    for (int i = 0; i < hostile.size(); ++i) {
        SCOPED_TRACE(hostile[i].toStdString());
        EXPECT_EQ(bodyLinks()[i], hostile[i]);
        EXPECT_TRUE(clickLink(reader->bodyView(), QString("link %1").arg(i))) << i;
        ui::testing::processEvents();
        EXPECT_EQ(nav->topViewController(), reader);
        EXPECT_EQ(ui::testing::visibleAlert(), nullptr);
    }
    for (const QString& picture : bodyLinks().mid(hostile.size())) {
        SCOPED_TRACE(picture.toStdString());
        reader->followLink(picture);
        EXPECT_EQ(nav->topViewController(), reader);
    }
    EXPECT_TRUE(handedOff.empty());
    const std::string log = logText();
    EXPECT_NE(log.find("link refused"), std::string::npos);
    EXPECT_NE(log.find("resource refused"), std::string::npos);
    // The message's own file still opens.
    reader->followLink(prefix + ownName + ":own.txt:text/plain");
    EXPECT_NE(qobject_cast<webviewForAttachment*>(nav->topViewController()), nullptr);
}

TEST_F(MessageReaderTest, AMessageLinkOpensTheAttachedMessageWithThatSubject) {
    put("attached_message.eml");
    importMail();
    Message_zintar forward = byXID("F1");
    // A second attached message, so that the subject decides.
    Message_zintar second = store().insertMessage();
    second.setSubjectLine("Dinner / later?");
    second.setMessageBody("At eight.");
    second.setStatus(MessageStatus::kRead);
    forward.addRfcmessagesObject(second);
    forward.setMessageBodyHTML(forward.messageBodyHTML() +
                               "<div onclick='window.location = "
                               "\"message://Dinner%20%2F%20later%3F\"'>dinner</div>");
    ASSERT_TRUE(hub.mocSave());
    open(forward);
    ASSERT_TRUE(clickLink(reader->bodyView(), "Lunch & more"));
    auto* inner = qobject_cast<theMessageVC*>(nav->topViewController());
    ASSERT_NE(inner, nullptr);
    ASSERT_NE(inner, reader);
    EXPECT_EQ(inner->theMessage(), forward.rfcmessages().front());
    EXPECT_EQ(inner->folderVC(), nullptr);
    EXPECT_TRUE(inner->bodyView()->toPlainText().contains("Lunch at noon?"));
    harness->screenshot(screenshotName());
    ASSERT_TRUE(ui::testing::pressBackButton(nav));
    ASSERT_TRUE(clickLink(reader->bodyView(), "dinner"));
    inner = qobject_cast<theMessageVC*>(nav->topViewController());
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->theMessage(), second);

    // Without a list behind it, the reader opens the composer itself.
    inner->replyWithAll(false);
    auto* composer = qobject_cast<composeMessageVC*>(nav->topViewController());
    ASSERT_NE(composer, nullptr);
    EXPECT_EQ(composer->model().subject(), "Re: Dinner / later?");
    EXPECT_EQ(composer->model().body(), "\n\n\nAt eight.");
    EXPECT_EQ(composer->folderVC(), nullptr);
}

TEST_F(MessageReaderTest, ScriptsHandlersRemotePicturesAndJavascriptLinksShowAsTextOnly) {
    Message_zintar m = store().insertMessage();
    m.setMailbox(box(MailboxIndex::kInbox));
    m.setSubjectLine("Active content");
    m.setMessageBodyHTML(
        "<html><head><script>document.write('SCRIPTED')</script></head><body>"
        "<p onclick=\"document.body.innerHTML='CLICKED'\">Plain words</p>"
        "<img src=\"https://example.org/pixel.png\"><img src=\"xxxx://example.org/p.png\">"
        "<a href=\"javascript:document.write('RAN')\">a link</a>"
        "<script>document.write('SCRIPTED')</script></body></html>");
    ASSERT_TRUE(hub.mocSave());
    open(m);
    const QString text = reader->bodyView()->toPlainText();
    EXPECT_TRUE(text.contains("Plain words"));
    EXPECT_TRUE(text.contains("a link"));
    EXPECT_FALSE(text.contains("SCRIPTED"));
    ASSERT_TRUE(clickLink(reader->bodyView(), "a link"));
    ui::testing::processEvents();
    EXPECT_EQ(nav->topViewController(), reader);
    EXPECT_FALSE(reader->bodyView()->toPlainText().contains("RAN"));
    EXPECT_FALSE(reader->bodyView()->toPlainText().contains("CLICKED"));
    EXPECT_NE(logText().find("resource refused, it is not the message's own: https://example.org"),
              std::string::npos);
}

// Run alone under strace by the test below: shows an active page, follows its links.
TEST_F(MessageReaderTest, NetworkProbe) {
    if (!std::getenv("ZINTAR_READER_NETWORK_PROBE"))
        GTEST_SKIP() << "run by NoConnectionIsAttempted";
    put("html_style_script.eml");
    importMail();
    Message_zintar m = byXID("H1");
    m.setMessageBodyHTML(m.messageBodyHTML() +
                         "<img src=\"https://example.org/pixel.png\"><a "
                         "href=\"https://example.org/\">remote</a>");
    open(m);
    for (const QString& t : bodyLinks()) reader->followLink(t);
    clickLink(reader->bodyView(), "remote");
    ui::testing::processEvents();
}

TEST_F(MessageReaderTest, NoConnectionIsAttempted) {
    if (QStandardPaths::findExecutable("strace").isEmpty()) GTEST_SKIP() << "strace is missing";
    const QString trace = QString::fromStdString(data.path() + "/connect.trace");
    QProcess probe;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("ZINTAR_READER_NETWORK_PROBE", "1");
    probe.setProcessEnvironment(env);
    probe.start("strace", QStringList{"-f", "-qq", "-e", "trace=socket,connect", "-o", trace,
                                      QCoreApplication::applicationFilePath(),
                                      "--gtest_filter=MessageReaderTest.NetworkProbe"});
    ASSERT_TRUE(probe.waitForFinished(120000));
    const std::string out = probe.readAllStandardOutput().toStdString();
    if (probe.exitCode() != 0 && out.find("PASSED") == std::string::npos &&
        readFileOrDie(trace.toStdString()).empty())
        GTEST_SKIP() << "strace cannot trace here: " << probe.readAllStandardError().toStdString();
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    const std::string calls = readFileOrDie(trace.toStdString());
    EXPECT_EQ(calls.find("AF_INET"), std::string::npos) << calls;
}

// The words of a PDF with the size of their font in points, from `pdftotext -bbox`: a
// word's box is the font's ascent and descent high (DejaVu Sans, the printed font).
struct PrintedWord {
    QString text;
    double points = 0;
};
std::vector<PrintedWord> printedWords(const std::string& pdf, const std::string& scratch) {
    const std::string out = scratch + "/bbox.html";
    if (std::system(("pdftotext -bbox '" + pdf + "' '" + out + "'").c_str()) != 0) return {};
    QFont font("DejaVu Sans");
    font.setPixelSize(1000);
    const QFontMetricsF metrics(font);
    const double boxPerPoint = (metrics.ascent() + metrics.descent()) / 1000;
    static const QRegularExpression word(
        R"re(<word xMin="[-0-9.]+" yMin="([-0-9.]+)" xMax="[-0-9.]+" yMax="([-0-9.]+)">([^<]*)</word>)re");
    std::vector<PrintedWord> words;
    for (auto it = word.globalMatch(QString::fromStdString(readFileOrDie(out))); it.hasNext();) {
        const auto m = it.next();
        QString text = m.captured(3);
        text.replace("&lt;", "<")
            .replace("&gt;", ">")
            .replace("&quot;", "\"")
            .replace("&amp;", "&");
        words.push_back(
            {text, (m.captured(2).toDouble() - m.captured(1).toDouble()) / boxPerPoint});
    }
    return words;
}

TEST_F(MessageReaderTest, PrintingToPdfHoldsTheHeaderAndTheBodyInThePrintSizes) {
    put("plain_crlf.eml");
    // A mail that sizes its own text in pixels: on paper as many points as it has on screen.
    putBytes("px.eml",
             "X-QZM-ID: PX1\r\nFrom: Ann <ann@example.org>\r\nTo: bob@example.org\r\n"
             "Subject: Sized in pixels\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
             "<html><head><style>p { color: #333; }</style></head><body><div>"
             "<p style=\"font-size: 14px\">Fourteen pixels</p><p>Plain paragraph</p>"
             "</div></body></html>\r\n");
    importMail();
    const struct {
        const char* xid;
        std::vector<std::pair<QString, double>> sizes;  // a word and its size in points
    } cases[] = {
        {"P1", {{"Walker", 11}, {"Plain", 13}, {"CRLF", 13}, {"Hello", 11}, {"caf\u00e9", 11}}},
        {"PX1", {{"Ann", 11}, {"pixels", 13}, {"Fourteen", 10.5}, {"paragraph", 11}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xid);
        const QString out = QString::fromStdString(data.path() + "/" + c.xid + ".pdf");
        printing::setPdfOutputForTesting(out);
        open(byXID(c.xid));
        ASSERT_TRUE(ui::testing::pressBarButton(reader, "Options"));
        ui::ActionSheet* sheet = ui::testing::visibleActionSheet();
        ASSERT_NE(sheet, nullptr);
        EXPECT_EQ(sheet->title(), "Message options");
        EXPECT_EQ(sheet->buttonTitleAtIndex(0), "Print");
        EXPECT_EQ(sheet->cancelButtonIndex(), 4);
        ASSERT_TRUE(ui::testing::pressActionSheetButton("Print"));
        ASSERT_TRUE(ui::testing::runUntil([&] { return QFileInfo(out).size() > 0; }));
        QPdfDocument printed;
        ASSERT_EQ(printed.load(out), QPdfDocument::Error::None);
        QImage paper(850, 1100, QImage::Format_RGB32);
        paper.fill(Qt::white);
        QPainter(&paper).drawImage(0, 0, printed.render(0, paper.size()));
        QLabel page;
        page.setPixmap(QPixmap::fromImage(paper));
        page.resize(850, 1100);
        ui::testing::saveScreenshot(&page, screenshotName(c.xid));
        const std::vector<PrintedWord> words = printedWords(out.toStdString(), data.path());
        QStringList text;
        for (const PrintedWord& w : words) text << w.text;
        for (const auto& [expected, points] : c.sizes) {
            const auto it = std::find_if(words.begin(), words.end(),
                                         [&](const PrintedWord& w) { return w.text == expected; });
            if (it == words.end()) {
                ADD_FAILURE() << expected.toStdString() << " not in "
                              << text.join(' ').toStdString();
                continue;
            }
            EXPECT_NEAR(it->points, points, 0.5) << expected.toStdString();
        }
        if (std::string(c.xid) == "P1") {
            EXPECT_TRUE(text.join(' ').contains("Hello <Bob> & co,"))
                << text.join(' ').toStdString();
        }
    }
}

TEST_F(MessageReaderTest, WithoutPrintingTheOptionsCountFromReplyAndCancelDoesNothing) {
    printing::setPrintingAvailableForTesting(false);
    put("plain_crlf.eml");
    importMail();
    open(byXID("P1"));
    ASSERT_TRUE(ui::testing::pressBarButton(reader, "Options"));
    ui::ActionSheet* sheet = ui::testing::visibleActionSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->numberOfButtons(), 4);
    EXPECT_EQ(sheet->cancelButtonIndex(), 3);
    ASSERT_TRUE(ui::testing::pressActionSheetButton("Cancel"));
    ui::testing::runUntil([] { return false; }, 0.8);
    EXPECT_EQ(nav->topViewController(), reader);
    ASSERT_TRUE(ui::testing::pressBarButton(reader, "Options"));
    ASSERT_TRUE(ui::testing::pressActionSheetButton(0));
    ASSERT_TRUE(ui::testing::runUntil(
        [&] { return qobject_cast<composeMessageVC*>(nav->topViewController()) != nullptr; }));
    EXPECT_EQ(qobject_cast<composeMessageVC*>(nav->topViewController())->model().subject(),
              "Re: Plain with CRLF");
}

TEST_F(MessageReaderTest, MovingClosesTheReaderAndTheListFollows) {
    for (const char* f : {"plain_crlf.eml", "alternative.eml"}) put(f);
    importMail();
    Message_zintar plain = byXID("P1"), alternative = byXID("A1");
    Mailbox folder = addFolder("Passage", 6);

    // To the Trash, made again when it is missing.
    Mailbox trash = box(MailboxIndex::kTrash);
    hub.mailAccount().removeMailboxesObject(trash);
    store().deleteObject(trash);
    ASSERT_TRUE(hub.mocSave());
    open(plain);
    ASSERT_EQ(list->tableview()->numberOfRowsInSection(0), 2);
    ASSERT_TRUE(ui::testing::pressBarButton(reader, "Trash"));
    ASSERT_TRUE(box(MailboxIndex::kTrash));
    EXPECT_EQ(plain.mailbox(), box(MailboxIndex::kTrash));
    EXPECT_EQ(plain.status(), MessageStatus::kRead);
    EXPECT_TRUE(ui::testing::runUntil([&] { return nav->topViewController() == list; }));
    EXPECT_EQ(list->tableview()->numberOfRowsInSection(0), 1);
    EXPECT_FALSE(store().hasChanges());

    // Through the folder picker: the picker and the reader close together.
    ASSERT_TRUE(ui::testing::doubleClickRow(list->tableview(), {0, 0}));
    reader = qobject_cast<theMessageVC*>(nav->topViewController());
    ASSERT_NE(reader, nullptr);
    ASSERT_TRUE(ui::testing::pressBarButton(reader, "Move"));
    auto* picker = qobject_cast<selectFolderVC*>(nav->topViewController());
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->messageView(), reader);
    EXPECT_EQ(ui::testing::rowTexts(picker->tableView(), 0), (QStringList{"Inbox", "Passage"}));
    ASSERT_TRUE(ui::testing::tapRow(picker->tableView(), {0, 1}));
    EXPECT_EQ(alternative.mailbox(), folder);
    EXPECT_TRUE(ui::testing::runUntil([&] { return nav->topViewController() == list; }));
    EXPECT_EQ(nav->viewControllers().size(), 1);
    EXPECT_EQ(list->tableview()->numberOfRowsInSection(0), 0);

    // To the mailbox that holds it: the reader only closes.
    open(alternative);
    reader->moveMessageToFolder(folder);
    EXPECT_EQ(alternative.mailbox(), folder);
    EXPECT_TRUE(ui::testing::runUntil([&] { return nav->topViewController() == list; }));
}

// A message in a batch that waits for its acknowledgement goes out whatever is done to it:
// the reader (reached through search) neither trashes nor moves it.
TEST_F(MessageReaderTest, AMessageInAnUnacknowledgedBatchStaysInTheOutbox) {
    put("plain_crlf.eml");
    importMail();
    Message_zintar m = byXID("P1");
    Mailbox outbox = box(MailboxIndex::kOutbox);
    m.setMailbox(outbox);
    m.setStatus(MessageStatus::kInBatch);
    m.setFileNum(3);
    ASSERT_TRUE(hub.mocSave());
    addFolder("Passage", 6);  // somewhere to move to

    for (const char* how : {"Trash", "Move"}) {
        SCOPED_TRACE(how);
        open(m);
        ASSERT_TRUE(ui::testing::pressBarButton(reader, how));
        if (std::string(how) == "Move") {
            auto* picker = qobject_cast<selectFolderVC*>(nav->topViewController());
            ASSERT_NE(picker, nullptr);
            ASSERT_TRUE(ui::testing::tapRow(picker->tableView(), {0, 1}));
        }
        ASSERT_TRUE(ui::testing::runUntil([] { return ui::testing::visibleAlert() != nullptr; }));
        EXPECT_EQ(ui::testing::visibleAlert()->title(), "Can't move");
        EXPECT_TRUE(ui::testing::visibleAlert()->message().contains("acknowledgement"));
        ASSERT_TRUE(ui::testing::pressAlertButton("Ok"));
        EXPECT_EQ(m.mailbox(), outbox);
        EXPECT_EQ(m.status(), MessageStatus::kInBatch);
        EXPECT_TRUE(ui::testing::runUntil([&] { return nav->topViewController() == reader; }));
        nav->popToRootViewControllerAnimated(false);
    }
}

TEST_F(MessageReaderTest, HideAndShowTheHeader) {
    put("plain_crlf.eml");
    importMail();
    open(byXID("P1"));
    const int bodyHeight = reader->bodyView()->height();
    ASSERT_TRUE(reader->headerView()->isVisible());
    ASSERT_TRUE(ui::testing::pressBarButton(reader, "Hide"));
    ui::testing::processEvents();
    EXPECT_FALSE(reader->headerView()->isVisible());
    EXPECT_EQ(reader->hideButton()->title(), "Show");
    EXPECT_GT(reader->bodyView()->height(), bodyHeight);
    ASSERT_TRUE(ui::testing::pressBarButton(reader, "Show"));
    ui::testing::processEvents();
    EXPECT_TRUE(reader->headerView()->isVisible());
    EXPECT_EQ(reader->hideButton()->title(), "Hide");
    EXPECT_EQ(reader->bodyView()->height(), bodyHeight);
}

}  // namespace
}  // namespace zintar::test
