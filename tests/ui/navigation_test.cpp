// Screens' life cycle, the navigation controller, modal presentation and bar items.
#include <QLabel>
#include <QPointer>
#include <QToolButton>
#include <thread>

#include "platform/dispatch.h"
#include "tests/support/screen_test.h"
#include "ui/fonts.h"
#include "ui/navigation_controller.h"
#include "ui/popover_controller.h"
#include "ui/tags.h"
#include "ui/window.h"

namespace zintar {
namespace {

using namespace ui;
using ui::testing::ScreenHarness;

// Records its life-cycle calls into a shared journal.
class Recorder : public ViewController {
  public:
    // The name is also the title, so what the bar shows and what the journal records can be
    // matched. The journal is borrowed, not owned, and has to outlive the recorder.
    Recorder(QString name, QStringList* journal) : name_(std::move(name)), journal_(journal) {
        setTitle(name_);
    }
    void viewDidLoad() override { journal_->append(name_ + ":load"); }
    void viewWillAppear(bool) override { journal_->append(name_ + ":willAppear"); }
    void viewDidAppear(bool) override { journal_->append(name_ + ":didAppear"); }
    void viewWillDisappear(bool) override { journal_->append(name_ + ":willDisappear"); }
    void viewDidDisappear(bool) override { journal_->append(name_ + ":didDisappear"); }

  private:
    QString name_;
    QStringList* journal_;
};

// The journal is a fixture member, so it outlives the harness and screens made in a test body, and
// calls sent while those are torn down still have a list to write to. A new fixture is built for
// each test, so a test begins with an empty journal.
class NavigationTest : public test::ScreenTest {
  protected:
    QStringList journal;
};

TEST_F(NavigationTest, PushAndPopSendTheLifeCycleInOrderAndDropThePoppedScreen) {
    ScreenHarness h;
    auto* a = new Recorder("A", &journal);
    NavigationController* nav = h.showInNavigationController(a);
    EXPECT_EQ(journal, (QStringList{"A:load", "A:willAppear", "A:didAppear"}));

    // Clearing between the steps makes each comparison cover one transition. Without it the next
    // list would still begin with A's three entries.
    journal.clear();
    // A QPointer turns null when its object is deleted, so the test can later ask whether the
    // popped screen is gone without touching freed memory.
    QPointer<Recorder> b = new Recorder("B", &journal);
    nav->pushViewController(b, true);
    // B's view is loaded before A hears anything. Then both "will" calls come before both "did"
    // calls, the leaving screen first in each pair. The list for the pop has the same shape but no
    // load entry, because A's view stayed loaded under B.
    EXPECT_EQ(journal, (QStringList{"B:load", "A:willDisappear", "B:willAppear", "A:didDisappear",
                                    "B:didAppear"}));
    EXPECT_EQ(nav->topViewController(), b.data());
    EXPECT_EQ(b->navigationController(), nav);
    h.screenshot(screenshotName("pushed"));

    journal.clear();
    ASSERT_TRUE(ui::testing::pressBackButton(nav));
    EXPECT_EQ(journal,
              (QStringList{"B:willDisappear", "A:willAppear", "B:didDisappear", "A:didAppear"}));
    EXPECT_TRUE(b.isNull()) << "a popped screen goes away";
    // With B gone the stack holds just A, so the pop that follows has nothing it may remove and
    // answers null.
    EXPECT_EQ(nav->viewControllers().size(), 1);
    // The root is never popped.
    EXPECT_EQ(nav->popViewControllerAnimated(false), nullptr);
}

TEST_F(NavigationTest, ScreensPushedBeforeTheWindowShowsAppearOnlyWhenItDoes) {
    ScreenHarness h;
    auto* nav = new NavigationController(new Recorder("A", &journal));
    nav->pushViewController(new Recorder("B", &journal), false);
    // Pushing loads the views at once, but neither screen is told that it appears, since no window
    // shows the controller yet.
    EXPECT_EQ(journal, (QStringList{"A:load", "B:load"}));
    journal.clear();
    h.show(nav);
    // A was already covered by B when the window came up, so it gets no appear calls, and no
    // disappear calls either.
    EXPECT_EQ(journal, (QStringList{"B:willAppear", "B:didAppear"}));
}

TEST_F(NavigationTest, BarShowsTitleBackButtonAndItems) {
    ScreenHarness h;
    auto* a = new Recorder("Tom & Jerry", &journal);
    NavigationController* nav = h.showInNavigationController(a);
    // The root has no screen below it to go back to.
    EXPECT_FALSE(nav->backButton()->isVisible());
    EXPECT_EQ(nav->titleLabel()->text(), "Tom & Jerry");

    auto* b = new Recorder("Message <b>", &journal);
    int saves = 0;
    auto* save = new BarButtonItem(BarButtonSystemItem::Save);
    QObject::connect(save, &BarButtonItem::triggered, [&] { ++saves; });
    b->setRightBarButtonItem(save);
    nav->pushViewController(b, false);
    // Pending layout and paint events are run here, because the checks below read positions and
    // widths of the bar's widgets.
    ui::testing::processEvents();
    EXPECT_EQ(nav->titleLabel()->text(), "Message <b>");
    EXPECT_EQ(nav->titleLabel()->textFormat(), Qt::PlainText);
    EXPECT_TRUE(nav->backButton()->isVisible());
    // Qt reads a single & in a button's text as a shortcut mark and && as a literal ampersand, so
    // "Tom & Jerry" must be stored as "Tom && Jerry". The check looks at the end of the text and
    // so allows for something in front of the title.
    EXPECT_TRUE(nav->backButton()->text().endsWith("Tom && Jerry"))
        << "shown as it stands, not as a shortcut";

    QWidget* saveButton = widgetForBarButtonItem(save);
    ASSERT_NE(saveButton, nullptr) << "the item is on the bar";
    // The button's right edge is mapped into the controller's coordinates and has to come within 8
    // pixels of the right side: for a controller 320 wide, x must be 312 or more. The width check
    // after it catches a button that was squeezed to almost nothing.
    EXPECT_GE(saveButton->mapTo(nav, QPoint(saveButton->width(), 0)).x(), nav->width() - 8);
    EXPECT_GT(saveButton->width(), 20);
    EXPECT_TRUE(ui::testing::pressBarButton(b, "Save"));
    EXPECT_EQ(saves, 1);
    // A disabled item fails in two visible ways: the press helper returns false, and the count
    // stays at 1 because the signal is not sent.
    save->setEnabled(false);
    EXPECT_FALSE(ui::testing::pressBarButton(b, "Save"));
    EXPECT_EQ(saves, 1);

    // A left item or hidesBackButton takes the back button away.
    b->setHidesBackButton(true);
    EXPECT_FALSE(nav->backButton()->isVisible());
    b->setHidesBackButton(false);
    EXPECT_TRUE(nav->backButton()->isVisible());
    b->setLeftBarButtonItem(new BarButtonItem(BarButtonSystemItem::Cancel));
    // The back button goes although hidesBackButton was just set to false, so the left item alone
    // is enough to replace it.
    EXPECT_FALSE(nav->backButton()->isVisible());
    EXPECT_NE(ui::testing::findBarButtonItem(b, "Cancel"), nullptr);
}

TEST_F(NavigationTest, ATitleShowsWholeBetweenTheItemsOfAPhonesBarOrCutWithAnEllipsis) {
    struct Case {
        const char* title;
        bool withItems;  // Cancel on the left and Save on the right, as a form has
        bool whole;      // the title fits whole, in its own or a smaller font
    };
    // The third title is tried without items, so it has the room that the two buttons take in the
    // other fitting cases. The last one is too long even for an empty bar.
    const Case cases[] = {
        {"Settings", true, true},
        {"Add Remote Server", true, true},
        {"Remote Fetch Settings", false, true},
        {"A title far longer than the bar of any phone can hold whole", true, false},
    };
    ScreenHarness h(UserInterfaceIdiom::Phone);
    auto* root = new Recorder("Root", &journal);
    NavigationController* nav = h.showInNavigationController(root);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        root->setTitle(c.title);
        // Null removes the item left by the previous case. Without that, the third and fourth
        // titles would still share the bar with Save and Cancel.
        root->setRightBarButtonItem(c.withItems ? new BarButtonItem(BarButtonSystemItem::Save)
                                                : nullptr);
        root->setLeftBarButtonItem(c.withItems ? new BarButtonItem(BarButtonSystemItem::Cancel)
                                               : nullptr);
        ui::testing::processEvents();
        QLabel* label = nav->titleLabel();
        // The helper describes what is wrong in a string, and an empty one means it found nothing.
        // Comparing strings makes a failure print the description.
        EXPECT_EQ(ui::testing::titleProblem(nav), QString());
        if (c.whole) {
            EXPECT_EQ(label->text(), c.title);
            // A title may be shrunk to fit, but not below the minimum size. Its tool tip stays
            // empty because nothing was cut.
            EXPECT_GE(label->font().pixelSize(), NavigationController::kMinTitlePointSize);
            EXPECT_TRUE(label->toolTip().isEmpty());
        } else {
            // 0x2026 is the ellipsis as a single character, so chopped(1) takes off exactly that.
            // "A title far…" would leave "A title far", which must be the beginning of the given
            // title.
            EXPECT_TRUE(label->text().endsWith(QChar(0x2026))) << label->text();
            EXPECT_TRUE(QString(c.title).startsWith(label->text().chopped(1)));
            EXPECT_EQ(label->toolTip(), c.title) << "the whole title stays at hand";
        }
        // The loop variable is a reference into the array, so the pointer difference is the case's
        // index, 0 to 3. With a copy as the loop variable this would no longer hold.
        h.screenshot(screenshotName(QString::number(&c - cases)));
    }
    // Back on a wide bar, the title is whole in its own size again.
    root->setTitle("Settings");
    ui::testing::processEvents();
    // The last case ended with a cut title and no items. Comparing the whole font, not just its
    // size, shows that shrinking is worked out afresh for a title and leaves nothing behind on the
    // label.
    EXPECT_EQ(nav->titleLabel()->font(), boldSystemFont(NavigationController::kTitlePointSize));
}

TEST_F(NavigationTest, ToolbarShowsTheTopScreensItems) {
    ScreenHarness h;
    auto* a = new Recorder("A", &journal);
    NavigationController* nav = h.showInNavigationController(a);
    EXPECT_FALSE(nav->toolbar()->isVisible());
    int composed = 0;
    auto* compose = new BarButtonItem(BarButtonSystemItem::Compose);
    QObject::connect(compose, &BarButtonItem::triggered, [&] { ++composed; });
    // The items are set on a screen that is already showing, and the toolbar is expected to appear
    // at once, with no events run in between.
    a->setToolbarItems({new BarButtonItem(BarButtonSystemItem::FlexibleSpace), compose});
    EXPECT_TRUE(nav->toolbar()->isVisible());
    EXPECT_TRUE(ui::testing::pressBarButton(a, "Compose"));
    EXPECT_EQ(composed, 1);
    h.screenshot(screenshotName());
    nav->pushViewController(new Recorder("B", &journal), false);
    // B has no toolbar items, so the bar hides when B becomes the top screen, although A below
    // still has its own.
    EXPECT_FALSE(nav->toolbar()->isVisible());
}

TEST_F(NavigationTest, EditButtonItemTogglesEditing) {
    ScreenHarness h;
    auto* a = new Recorder("A", &journal);
    h.showInNavigationController(a);
    a->setRightBarButtonItem(a->editButtonItem());
    // One item serves both ways: it is found as "Edit" before the press and as "Done" after it, so
    // its title has to follow the editing state.
    EXPECT_TRUE(ui::testing::pressBarButton(a, "Edit"));
    EXPECT_TRUE(a->isEditing());
    EXPECT_TRUE(ui::testing::pressBarButton(a, "Done"));
    EXPECT_FALSE(a->isEditing());
}

TEST_F(NavigationTest, ModalPresentationCoversAndDismissalUncovers) {
    ScreenHarness h;
    auto* a = new Recorder("A", &journal);
    NavigationController* nav = h.showInNavigationController(a);
    journal.clear();

    QPointer<Recorder> m = new Recorder("M", &journal);
    // The recorder is wrapped in a navigation controller, so the screen that is presented and the
    // screen that shows the content are different objects. The checks below use both.
    auto* modalNav = new NavigationController(m);
    bool completed = false;
    a->presentViewController(modalNav, true, [&] { completed = true; });
    // Although an animation was asked for, the completion has run and all five journal entries are
    // in place by the time the call returns.
    EXPECT_TRUE(completed);
    EXPECT_EQ(journal, (QStringList{"M:load", "A:willDisappear", "M:willAppear", "A:didDisappear",
                                    "M:didAppear"}));
    EXPECT_EQ(a->presentedViewController(), modalNav);
    // The inner screen was not presented itself, so finding its presenter means looking up through
    // the navigation controller that holds it.
    EXPECT_EQ(m->presentingViewController(), a);
    EXPECT_EQ(h.window()->topFullScreenViewController(), modalNav);
    EXPECT_EQ(modalNav->geometry(), h.window()->rect());
    h.screenshot(screenshotName());

    // A second presentation from the same screen is refused while one is shown.
    QPointer<Recorder> other = new Recorder("X", &journal);
    a->presentViewController(other, false);
    EXPECT_EQ(a->presentedViewController(), modalNav);
    // The refused screen was not taken over by anyone, so the test still owns it and has to delete
    // it.
    delete other;

    // The presented screen (inside its own navigation controller) closes the presentation.
    journal.clear();
    // The dismissal is sent to the inner screen, not to the presenter or the presented controller.
    // It has to find its way to the presentation that A holds.
    m->dismissViewControllerAnimated(true);
    EXPECT_EQ(journal,
              (QStringList{"M:willDisappear", "A:willAppear", "M:didDisappear", "A:didAppear"}));
    // Running the events first gives a deferred deletion its chance, so the null check below does
    // not depend on the screen being deleted inside the dismiss call.
    ui::testing::processEvents();
    EXPECT_TRUE(m.isNull());
    EXPECT_EQ(a->presentedViewController(), nullptr);
    EXPECT_EQ(nav->topViewController(), a);
}

TEST_F(NavigationTest, TagsAreFoundInTheViewTree) {
    ScreenHarness h;
    auto* a = new Recorder("A", &journal);
    h.show(a);
    auto* box = new QWidget(a);
    // The label is a grandchild of the screen's view, so the search has to go deeper than direct
    // children.
    QLabel* label = plainLabel("x", box);
    setTag(label, 7);
    EXPECT_EQ(viewWithTag<QLabel>(a, 7), label);
    EXPECT_EQ(viewWithTag(a, 8), nullptr);
    EXPECT_EQ(tag(label), 7);
    // The tag can also be read as an ordinary Qt property called "tag".
    EXPECT_EQ(label->property("tag").toInt(), 7);
}

TEST_F(NavigationTest, MainQueueWorkRunsOnTheQtLoop) {
    bool ran = false;
    bool onMain = false;
    std::thread t([&] {
        mainQueue().async([&] {
            onMain = isMainThread();
            ran = true;
        });
    });
    // The join comes before the main loop is run, so async has to return without waiting for its
    // block. If it waited, the worker and this thread would block each other here.
    t.join();
    // The block runs while runUntil turns the loop. The captured flags are locals, so the test
    // must not leave before the block has run.
    EXPECT_TRUE(ui::testing::runUntil([&] { return ran; }));
    EXPECT_TRUE(onMain);
    bool later = false;
    mainQueue().after(0.01, [&] { later = true; });
    EXPECT_TRUE(ui::testing::runUntil([&] { return later; }));
}

TEST(Idiom, TheTabletIsTheDesktopsDefaultAndBothIdiomsHaveScreenSizes) {
    // The variable can choose the idiom for a whole test run, so the default is checked only when
    // it is unset or empty.
    if (qEnvironmentVariableIsEmpty("ZINTAR_IDIOM")) {
        EXPECT_EQ(ui::userInterfaceIdiom(), ui::UserInterfaceIdiom::Pad);
    }
    EXPECT_EQ(ui::screenSizeForIdiom(ui::UserInterfaceIdiom::Phone), QSize(320, 568));
    EXPECT_EQ(ui::screenSizeForIdiom(ui::UserInterfaceIdiom::Pad), QSize(768, 1024));
    {
        // Each harness has its own block, so the first is destroyed before the second one switches
        // the idiom.
        ScreenHarness h(ui::UserInterfaceIdiom::Pad);
        EXPECT_TRUE(ui::isPad());
        EXPECT_EQ(h.window()->size(), QSize(768, 1024));
    }
    {
        ScreenHarness h(ui::UserInterfaceIdiom::Phone);
        EXPECT_FALSE(ui::isPad());
    }
}

TEST(Screenshots, SavedOnlyWhenTheSwitchIsSet) {
    test::TempDir dir;
    // A QWidget cannot be made without an application object, so this must come before the widget
    // below.
    ui::testing::ensureApplication();
    QWidget w;
    w.resize(40, 30);
    // The old value is put back at the end, so later tests in the same process see the setting
    // they were started with. qgetenv gives a null array for an unset variable and an empty one
    // for a variable set to nothing, which is why the end asks isNull and not isEmpty.
    QByteArray old = qgetenv("ZINTAR_SCREENSHOT_DIR");
    qunsetenv("ZINTAR_SCREENSHOT_DIR");
    EXPECT_EQ(ui::testing::saveScreenshot(&w, "off"), "");
    qputenv("ZINTAR_SCREENSHOT_DIR", QByteArray::fromStdString(dir.path() + "/shots"));
    // Slashes in the name become underscores, so "on/../x" is one file name, "on_.._x.png", and
    // cannot lead out of the folder. The "shots" folder is not made by the test, so saving has to
    // create it.
    QString path = ui::testing::saveScreenshot(&w, "on/../x");
    EXPECT_EQ(path, QString::fromStdString(dir.path() + "/shots/on_.._x.png"));
    EXPECT_TRUE(QImage(path).size() == QSize(40, 30));
    if (old.isNull()) {
        qunsetenv("ZINTAR_SCREENSHOT_DIR");
    } else {
        qputenv("ZINTAR_SCREENSHOT_DIR", old);
    }
}

}  // namespace
}  // namespace zintar
