// The help viewer: the history its Back button walks, links that leave the
// help (refused or handed to the browser), resources served only from the
// help, and the program's own help pages: every link of every page resolves
// to a page of the help, and no page runs script or fetches from the network.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QSet>
#include <QTextBlock>
#include <QTextDocument>

#include "app/main_menu.h"
#include "settings/help_vc.h"
#include "tests/screens/settings_page_fixture.h"

namespace zintar {
namespace {

using ui::UserInterfaceIdiom;

// WriteOnly truncates, so a second write to the same path replaces the first. A failed ASSERT_TRUE
// returns from this helper alone: the caller runs on, with the test already marked as failed. The
// file is closed, and so flushed, when f goes out of scope.
void writeText(const QString& path, const QString& text) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text.toUtf8());
}

// Title and body go in unescaped, so a body can carry links. The style sheet address is relative
// and is found only if it is resolved against the help folder.
QString page(const QString& title, const QString& body) {
    return "<html><head><link rel=\"stylesheet\" type=\"text/css\" "
           "href=\"s.css\"></head><body><h1>" +
           title + "</h1>" + body + "</body></html>";
}

// Builds a three-page help in the test's data folder, with one page outside it as bait. Tests open
// a viewer on a folder, send it link clicks, and read back the text shown, the history and the
// addresses handed to the browser.
class HelpViewerTest : public test::SettingsPageTest {
  protected:
    void SetUp() override {
        test::SettingsPageTest::SetUp();
        root = QString::fromStdString(data_.path()) + "/bundle";
        folder = root + "/help";
        QDir().mkpath(folder);
        // The pages form a way in and a loop: index to a, a to b, b back to a. The loop lets a
        // test reach a page that is already in the history.
        writeText(folder + "/index.html", page("Start", "<a href=\"a.html\">to A</a>"));
        writeText(folder + "/a.html", page("Page A", "<a href=\"b.html\">to B</a>"));
        writeText(folder + "/b.html", page("Page B", "<a href=\"a.html\">back to A</a>"));
        writeText(folder + "/s.css", "h1 { color: #123456; }");
        writeText(root + "/secret.html", page("Secret", ""));
        // The name lies inside the help and its target outside, so a check of the path's text
        // alone would let it through; the link has to be followed to tell.
        QFile::link(root + "/secret.html", folder + "/inside-link.html");
        // Addresses for the browser are recorded here, so no browser starts and a test can compare
        // them.
        helpVC::setOpenExternalURL([this](const QUrl& url) { opened.append(url); });
    }
    void TearDown() override {
        // The handler is set on the class, not on one viewer, and captures this fixture; left in
        // place, it would point to a destroyed object in the next test.
        helpVC::setOpenExternalURL(nullptr);
        test::SettingsPageTest::TearDown();
    }
    helpVC* open(const QString& helpFolder, UserInterfaceIdiom idiom = UserInterfaceIdiom::Phone) {
        // The old screen must be gone before the next is built. The assignment alone would
        // construct the new harness first and destroy the old one afterwards, so both would exist
        // for a moment.
        harness.reset();
        harness = std::make_unique<ui::testing::ScreenHarness>(idiom);
        viewer = new helpVC(helpFolder);
        nav = harness->showInNavigationController(viewer);
        return viewer;
    }
    // A click on a link of the page shown.
    void click(const QString& href) {
        // The signal is emitted directly, so the address need not occur on the page shown. That is
        // how tests can try links that no page contains.
        emit viewer->helpView()->anchorClicked(QUrl(href));
        ui::testing::processEvents();
    }
    QString shown() { return viewer->helpView()->toPlainText(); }
    // Oldest page first, by file name only, so pages of the same name in different folders would
    // look alike here.
    QStringList history() {
        QStringList out;
        for (const QUrl& u : viewer->history().pages()) out << u.fileName();
        return out;
    }
    bool backEnabled() { return viewer->backButton()->isEnabled(); }

    QString root, folder;
    QList<QUrl> opened;
    QPointer<helpVC> viewer;
};

// The start page is not part of the history: it is what Back shows once the history is empty. Back
// drops the last entry and shows the one before it.
TEST_F(HelpViewerTest, BackWalksThePagesReachedByLinksAndEndsAtTheStartPage) {
    open(folder);
    // One "Back" on the screen: the navigation bar's, which leaves the help.
    EXPECT_EQ(viewer->backButton()->title(), "Previous Page");
    EXPECT_EQ(ui::testing::findBarButtonItem(viewer, "Back"), nullptr);
    EXPECT_TRUE(shown().contains("Start"));
    EXPECT_FALSE(backEnabled());
    EXPECT_TRUE(history().isEmpty());

    click("a.html");
    EXPECT_TRUE(shown().contains("Page A"));
    EXPECT_TRUE(backEnabled());
    click("b.html");
    EXPECT_TRUE(shown().contains("Page B"));
    // A link back to A: A is not recorded twice.
    click("a.html");
    EXPECT_TRUE(shown().contains("Page A"));
    // Page A is on the screen although b.html is the last entry. The next press drops b.html and
    // shows a.html, which is Page A again; the one after that empties the list and shows Start.
    EXPECT_EQ(history(), QStringList({"a.html", "b.html"}));

    ASSERT_TRUE(ui::testing::pressBarButton(viewer, "Previous Page"));
    EXPECT_TRUE(shown().contains("Page A"));
    EXPECT_EQ(history(), QStringList({"a.html"}));
    EXPECT_TRUE(backEnabled());
    ASSERT_TRUE(ui::testing::pressBarButton(viewer, "Previous Page"));
    EXPECT_TRUE(shown().contains("Start"));
    EXPECT_TRUE(history().isEmpty());
    EXPECT_FALSE(backEnabled());
    EXPECT_FALSE(ui::testing::pressBarButton(viewer, "Previous Page"));

    // Contents shows the start page from anywhere and forgets the history.
    click("a.html");
    click("b.html");
    // Two links deep, a single step back would only reach Page A, so seeing Start here sets
    // Contents apart from Previous Page.
    ASSERT_TRUE(ui::testing::pressBarButton(viewer, "Contents"));
    EXPECT_TRUE(shown().contains("Start"));
    EXPECT_FALSE(backEnabled());
}

TEST_F(HelpViewerTest, LinksThatLeaveTheHelpAreRefusedOrOpenInTheBrowser) {
    open(folder);
    // Starting one link deep makes a wrong reaction visible: a refused link that reset the viewer
    // would lose Page A, and one that was recorded would lengthen the history.
    click("a.html");
    const QStringList refused = {
        "../secret.html",     QUrl::fromLocalFile(root + "/secret.html").toString(),
        "/etc/passwd",
        "inside-link.html",  // a link inside that points outside
        "missing.html",       "ftp://example.org/x.html",
        "javascript:alert(1)"};
    for (const QString& href : refused) {
        SCOPED_TRACE(href);
        click(href);
        EXPECT_TRUE(shown().contains("Page A"));
        EXPECT_EQ(history(), QStringList({"a.html"}));
    }
    // The ftp and javascript addresses must not reach the browser either; being outside the help
    // is not enough to be handed over.
    EXPECT_TRUE(opened.isEmpty());
    const std::string log = test::readFileOrDie(paths::logFile());
    EXPECT_NE(log.find("was refused: it is not a page of the help"), std::string::npos);

    click("https://example.org/page");
    click("http://example.org/");
    // Comparing whole lists checks the order too, and that each click was handed over exactly
    // once.
    EXPECT_EQ(opened, QList<QUrl>({QUrl("https://example.org/page"), QUrl("http://example.org/")}));
    EXPECT_TRUE(shown().contains("Page A"));
    EXPECT_EQ(history(), QStringList({"a.html"}));
}

TEST_F(HelpViewerTest, ResourcesComeOnlyFromTheHelp) {
    // The picture is 5 by 5 so that its size tells it from the 1 by 1 pixel given for a refused
    // image.
    QImage outside(5, 5, QImage::Format_ARGB32);
    outside.fill(Qt::red);
    ASSERT_TRUE(outside.save(root + "/outside.png"));
    open(folder);
    ui::MailPageBrowser* browser = viewer->helpView();
    // The page's style sheet was applied: the heading has its colour.
    const QTextBlock heading = browser->document()->begin();
    ASSERT_TRUE(heading.isValid());
    // The h1 comes first in the body, so its text is the first fragment of the first block. The
    // colour can only come from s.css, since the page itself sets none.
    EXPECT_EQ(heading.begin().fragment().charFormat().foreground().color(), QColor("#123456"));
    EXPECT_EQ(browser->loadResource(QTextDocument::StyleSheetResource, QUrl("s.css")).toString(),
              "h1 { color: #123456; }");
    // Refused resources answer with nothing of the file: an invisible pixel, or no text.
    for (const char* image : {"../outside.png", "http://example.org/x.png"}) {
        SCOPED_TRACE(image);
        const QImage got =
            browser->loadResource(QTextDocument::ImageResource, QUrl(image)).value<QImage>();
        EXPECT_EQ(got.size(), QSize(1, 1));
    }
    // The bait page has a heading, so following the link would give text; an empty answer shows
    // that its content was held back.
    EXPECT_TRUE(browser->loadResource(QTextDocument::HtmlResource, QUrl("inside-link.html"))
                    .toString()
                    .isEmpty());
}

TEST_F(HelpViewerTest, AMissingStartPageLeavesTheViewEmptyAndBackOff) {
    // The folder exists and is empty, so only the start page is missing, not the help folder
    // itself.
    QDir().mkpath(root + "/empty");
    open(root + "/empty");
    EXPECT_TRUE(shown().isEmpty());
    EXPECT_FALSE(backEnabled());
}

// ---- The program's own help pages -------------------------------------------------------

QString bundleHelpFolder() {
    return QString::fromStdString(Bundle::main().resourcesDirectory()) + "/help";
}

// Gives full paths. The iterator is not told to enter subfolders, so only pages directly in the
// help folder are listed; it promises no order, hence the sort.
QStringList helpPages() {
    QStringList out;
    QDirIterator it(bundleHelpFolder(), {"*.html"}, QDir::Files);
    while (it.hasNext()) out << it.next();
    out.sort();
    return out;
}

// Every href and src value of a page.
QStringList linksOf(const QString& html) {
    QStringList out;
    // The raw string needs its own delimiter because the pattern contains a parenthesis followed
    // by a quote, which would end a plain one. Only double-quoted values match: href="a.html"
    // gives a.html.
    static const QRegularExpression attr(R"re((?:href|src)\s*=\s*"([^"]*)")re",
                                         QRegularExpression::CaseInsensitiveOption);
    for (auto m = attr.globalMatch(html); m.hasNext();) out << m.next().captured(1);
    return out;
}

TEST_F(HelpViewerTest, EveryLinkOfEveryHelpPageLeadsToAPageOfTheHelp) {
    const QStringList pages = helpPages();
    // Without a minimum, an empty or misplaced help folder would pass, as the loops below would
    // have nothing to check.
    ASSERT_GE(pages.size(), 5);
    ASSERT_TRUE(pages.contains(bundleHelpFolder() + "/index.html"));
    HelpHistory help(bundleHelpFolder());
    // The start page counts as reached from the outset, since the viewer opens it without a link.
    // Canonical paths make different spellings of one file compare equal.
    QSet<QString> reached{QFileInfo(bundleHelpFolder() + "/index.html").canonicalFilePath()};
    for (const QString& path : pages) {
        SCOPED_TRACE(path.toStdString());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QString html = QString::fromUtf8(f.readAll());
        EXPECT_FALSE(html.contains("<script", Qt::CaseInsensitive));
        EXPECT_FALSE(html.contains("javascript:", Qt::CaseInsensitive));
        EXPECT_FALSE(html.contains("<img", Qt::CaseInsensitive));
        EXPECT_TRUE(html.contains(R"(<link rel="stylesheet" type="text/css" href="help.css">)"));
        const QStringList links = linksOf(html);
        // The style sheet link required above is itself an href, so an empty list would mean that
        // linksOf found nothing it should.
        EXPECT_FALSE(links.isEmpty());
        for (const QString& link : links) {
            SCOPED_TRACE(link.toStdString());
            const QUrl url = HelpHistory::resolve(QUrl::fromLocalFile(path), QUrl(link));
            EXPECT_TRUE(QUrl(link).isRelative());
            EXPECT_TRUE(help.isInsideHelp(url));
            // Style sheets stop at the check above. So does a link with a fragment, such as
            // a.html#top, which does not end in .html and does not count towards the pages
            // reached.
            if (link.endsWith(".html")) {
                EXPECT_EQ(help.shouldStartLoad(url), HelpHistory::LinkAction::Load);
                reached.insert(QFileInfo(url.toLocalFile()).canonicalFilePath());
            }
        }
    }
    // No page is out of reach of the links.
    for (const QString& path : pages)
        EXPECT_TRUE(reached.contains(QFileInfo(path).canonicalFilePath())) << path.toStdString();
}

TEST_F(HelpViewerTest, TheMainMenuOpensTheHelpOnItsStartPage) {
    for (UserInterfaceIdiom idiom : {UserInterfaceIdiom::Phone, UserInterfaceIdiom::Pad}) {
        harness.reset();
        harness = std::make_unique<ui::testing::ScreenHarness>(idiom);
        auto* menu = new MainMenu(hub);
        nav = harness->showInNavigationController(menu);
        ASSERT_TRUE(ui::testing::tapRow(menu->myTableView(), {1, 1}));
        viewer = qobject_cast<helpVC*>(nav->topViewController());
        // The cast gives null if the tapped row opened some other screen; stopping here keeps the
        // lines below from using a null viewer.
        ASSERT_NE(viewer, nullptr);
        EXPECT_EQ(viewer->title(), "Help");
        EXPECT_TRUE(shown().contains("Mail over a satellite phone"));
        // Keeps the screenshots of the two rounds under different names.
        const QString suffix = idiom == UserInterfaceIdiom::Pad ? "tablet" : "phone";
        harness->screenshot(screenshotName(suffix + "_start"));
        click("connection.html");
        EXPECT_TRUE(shown().contains("Choosing and editing the connection"));
        EXPECT_TRUE(backEnabled());
        harness->screenshot(screenshotName(suffix + "_connection"));
    }
}

}  // namespace
}  // namespace zintar
