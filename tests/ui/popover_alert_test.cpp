// Popovers (who closed them), alerts and action sheets (button numbering,
// plain text, non-blocking answers).
#include <QFontMetrics>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTextDocument>

#include "tests/support/screen_test.h"
#include "ui/alert_view.h"
#include "ui/navigation_controller.h"
#include "ui/popover_controller.h"
#include "ui/window.h"

namespace zintar {
namespace {

using namespace ui;
using ui::testing::ScreenHarness;

// The two counters tell the cases apart: a screen disappears whoever closes the popover, but it is
// told of a dismissal only when the user did it.
class Hosted : public ViewController {
  public:
    int dismissedByUser = 0;
    int disappeared = 0;
    void didDismissPopover() override { ++dismissedByUser; }
    void viewDidDisappear(bool) override { ++disappeared; }
};

// The answer to "may it close?" is a plain switch that a test can flip while the popover is open,
// and calls counts the notices received.
class Delegate : public PopoverControllerDelegate {
  public:
    int calls = 0;
    bool allow = true;
    bool popoverControllerShouldDismissPopover(PopoverController*) override { return allow; }
    void popoverControllerDidDismissPopover(PopoverController* p) override {
        ++calls;
        // The notice reaches the hosted screen through this line. Since the test expects one
        // notice per closing, the popover must not also send it to the screen by itself.
        if (auto* c = p->contentViewController()) c->didDismissPopover();
    }
};

class PopoverTest : public test::ScreenTest {};

TEST_F(PopoverTest, OnlyTheUserClosingItTellsTheDelegate) {
    ScreenHarness h(UserInterfaceIdiom::Pad);
    auto* root = new ViewController;
    h.showInNavigationController(root);
    QPointer<Hosted> hosted = new Hosted;
    hosted->setContentSizeForViewInPopover(QSize(400, 500));
    // The popover is given the delegate's bare address, so the delegate is declared first and is
    // destroyed after the popover.
    Delegate d;
    // A unique_ptr lets the test destroy the popover at a moment of its choosing, which the
    // ownership check at the end needs.
    auto pop = std::make_unique<PopoverController>(hosted);
    pop->setDelegate(&d);
    pop->presentPopoverFromRect(QRect(10, 100, 300, 44), root, PopoverArrowDirectionAny, true);
    ASSERT_TRUE(pop->isPopoverVisible());
    EXPECT_TRUE(hosted->isAppeared());
    // The size asked for is that of the content. The screen gets all of 400 by 500, and the panel
    // around it must still fit in the window.
    EXPECT_EQ(hosted->size(), QSize(400, 500));
    EXPECT_TRUE(h.window()->rect().contains(pop->panel()->geometry()));
    h.screenshot(screenshotName());

    // The program closes it: nobody is told.
    pop->dismissPopoverAnimated(true);
    EXPECT_FALSE(pop->isPopoverVisible());
    EXPECT_EQ(d.calls, 0);
    EXPECT_EQ(hosted->dismissedByUser, 0);
    // The screen's own life cycle runs here as well, so a count of zero for the dismissal does not
    // mean that the screen missed the closing.
    EXPECT_EQ(hosted->disappeared, 1);

    // The user closes it: the delegate hears it once.
    pop->presentPopoverFromRect(QRect(10, 100, 300, 44), root, PopoverArrowDirectionAny, true);
    // The same popover is shown a second time after being dismissed, so closing must leave both it
    // and its screen usable.
    ASSERT_TRUE(ui::testing::tapOutsidePopover(pop.get()));
    EXPECT_FALSE(pop->isPopoverVisible());
    EXPECT_EQ(d.calls, 1);
    EXPECT_EQ(hosted->dismissedByUser, 1);
    // There is nothing left to close, so the tap reports false and the delegate's count stays at
    // 1.
    EXPECT_FALSE(ui::testing::tapOutsidePopover(pop.get()));
    EXPECT_EQ(d.calls, 1);

    // A delegate may keep it open.
    pop->presentPopoverFromRect(QRect(10, 100, 300, 44), root, PopoverArrowDirectionAny, true);
    // The switch is flipped after the popover opened, so the delegate has to be asked at the
    // moment of the tap.
    d.allow = false;
    ui::testing::tapOutsidePopover(pop.get());
    EXPECT_TRUE(pop->isPopoverVisible());
    EXPECT_EQ(d.calls, 1);

    // The popover owns its screen.
    pop.reset();
    // The popover was still open when it was destroyed, because the last tap had been refused. The
    // screen must go with it in that state too.
    EXPECT_TRUE(hosted.isNull());
}

TEST_F(PopoverTest, ContentSizeComesFromTheScreenOrThePopover) {
    ScreenHarness h(UserInterfaceIdiom::Pad);
    auto* root = new ViewController;
    h.show(root);
    auto* inner = new ViewController;
    inner->setContentSizeForViewInPopover(QSize(320, 480));
    PopoverController pop(new NavigationController(inner));
    // The inner screen's wish passes through the navigation controller, which adds its bar to the
    // height: 480 for the content plus kBarHeight, with the width unchanged.
    EXPECT_EQ(pop.popoverContentSize(), QSize(320, 480 + NavigationController::kBarHeight));
    // A size set on the popover itself wins over what its content asks for.
    pop.setPopoverContentSize(QSize(400, 680));
    EXPECT_EQ(pop.popoverContentSize(), QSize(400, 680));
    // The anchor covers y 900 to 944 on a tablet screen 1024 high. That leaves 80 pixels below it,
    // far too few for content 680 high, but 900 above it.
    pop.presentPopoverFromRect(QRect(300, 900, 100, 44), root, PopoverArrowDirectionAny, false);
    // No room below the anchor: the panel opens above it.
    EXPECT_EQ(pop.arrowDirection(), PopoverArrowDirectionDown);
    // The arrow direction says where the arrow points, so a panel above its anchor has the arrow
    // pointing down. The panel's lower edge may not reach into the anchor, which starts at 900.
    EXPECT_LE(pop.panel()->geometry().bottom(), 900);
}

class AlertTest : public test::ScreenTest {};

TEST_F(AlertTest, ButtonNumberingFollowsThePhone) {
    struct Case {
        QString cancel;
        QStringList others;
        QStringList byIndex;
        int cancelIndex;
        int firstOther;
    };
    // The cancel button takes index 0 when there is one, and the others follow: "Continue later"
    // is 1 and "Reset Outbound Queue" is 2. An empty cancel title makes no button, so "Yes" moves
    // up to 0. An index of -1 means that there is no such button.
    const Case cases[] = {
        {"Continue Now",
         {"Continue later", "Reset Outbound Queue"},
         {"Continue Now", "Continue later", "Reset Outbound Queue"},
         0,
         1},
        {"Ok", {}, {"Ok"}, 0, -1},
        {"", {"Yes", "No"}, {"Yes", "No"}, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.byIndex.join(","));
        // The alert is never shown, so the numbering has to be settled by the constructor alone.
        AlertView a("t", "m", c.cancel, c.others);
        // A wrong count ends the test here, before the loop asks for titles at indexes that might
        // not exist.
        ASSERT_EQ(a.numberOfButtons(), c.byIndex.size());
        for (int i = 0; i < c.byIndex.size(); ++i) EXPECT_EQ(a.buttonTitleAtIndex(i), c.byIndex[i]);
        EXPECT_EQ(a.cancelButtonIndex(), c.cancelIndex);
        EXPECT_EQ(a.firstOtherButtonIndex(), c.firstOther);
    }
}

TEST_F(AlertTest, PressingAButtonAnswersWithItsIndexWithoutBlocking) {
    ScreenHarness h;
    h.showInNavigationController(new ViewController);
    for (int pressed = 0; pressed < 4; ++pressed) {
        SCOPED_TRACE(pressed);
        // The alert is made on the heap because it deletes itself once answered. The QPointer
        // shows when that has happened.
        QPointer<AlertView> a =
            new AlertView("Select an option", "Select an option to continue", "Continue Now",
                          {"Continue later", "Reset The Server", "Undo BigMail"});
        a->setTag(1);
        // The lists are new in each round, so the comparisons below also show that a press sends
        // each signal exactly once.
        QList<int> clicked, dismissed;
        QObject::connect(a, &AlertView::clickedButtonAtIndex, [&](int i) { clicked << i; });
        QObject::connect(a, &AlertView::didDismissWithButtonIndex, [&](int i) { dismissed << i; });
        a->show();  // returns at once
        ASSERT_EQ(ui::testing::visibleAlert(), a.data());
        if (pressed == 0) h.screenshot(screenshotName());
        ASSERT_TRUE(ui::testing::pressAlertButton(pressed));
        EXPECT_EQ(clicked, QList<int>{pressed});
        EXPECT_EQ(dismissed, QList<int>{pressed});
        // The alert has left the screen as soon as the press returns, but the object itself is
        // only expected to be gone after the events have run.
        EXPECT_EQ(ui::testing::visibleAlert(), nullptr);
        ui::testing::processEvents();
        EXPECT_TRUE(a.isNull()) << "an answered alert goes away";
    }
}

TEST_F(AlertTest, DismissalFromCodeSendsNoClickAndTextStaysPlain) {
    ScreenHarness h;
    h.show(new ViewController);
    auto* a =
        new AlertView("<b>Duplicate name</b>", "'<i>Inbox</i>' already exists", "Ok", {"A & B"});
    QList<int> clicked, dismissed;
    QObject::connect(a, &AlertView::clickedButtonAtIndex, [&](int i) { clicked << i; });
    QObject::connect(a, &AlertView::didDismissWithButtonIndex, [&](int i) { dismissed << i; });
    a->show();
    auto labels = a->panel()->findChildren<QLabel*>();
    // The panel holds the title and the message and no other label, so the loop below is known to
    // check both texts.
    ASSERT_EQ(labels.size(), 2);
    for (auto* l : labels) EXPECT_EQ(l->textFormat(), Qt::PlainText);
    EXPECT_EQ(a->panel()->findChild<QLabel*>("alertTitle")->text(), "<b>Duplicate name</b>");
    // The button is found by the title it was given, ampersand included. "Ok" is the cancel button
    // at 0, which makes "A & B" number 1.
    EXPECT_EQ(ui::testing::pressAlertButton("A & B"), true);
    EXPECT_EQ(clicked, QList<int>{1});

    // The second alert writes to the same lists as the first, so the final comparison shows what
    // each of them added.
    auto* b = new AlertView("x", "", "Ok", {});
    QObject::connect(b, &AlertView::clickedButtonAtIndex, [&](int i) { clicked << i; });
    QObject::connect(b, &AlertView::didDismissWithButtonIndex, [&](int i) { dismissed << i; });
    b->show();
    b->dismissWithClickedButtonIndex(0, false);
    // Closing from code adds 0 to the dismissed list, giving 1 and then 0, while the clicked list
    // keeps just the 1 from the real press.
    EXPECT_EQ(clicked, QList<int>{1});
    EXPECT_EQ(dismissed, (QList<int>{1, 0}));
}

// Each shown text wraps within the alert. A run without spaces wider than the alert (a
// mistyped address, a long file name) breaks inside itself, so none of it is cut off at the
// edge; text whose words fit breaks between words, as it always did.
TEST_F(AlertTest, EveryTextWrapsWithinTheAlert) {
    struct Case {
        const char* name;
        QString title, message;
    };
    // The first case has a long run in its message, the second in both title and message. The
    // third has ordinary words only, to show that breaking inside a word is not used where it is
    // not needed.
    const Case cases[] = {
        {"address", "Not an address",
         "\"jroe.navigator.atlantic.crossing@exampleexampleexample.org\" in the To field is not "
         "an e-mail address."},
        {"file_name", "Sailing_Directions_North_Atlantic_2024.pdf",
         "Could not save Sailing_Directions_for_the_North_Atlantic_Ocean_Volume_2_2024_Edition_"
         "final_corrected.pdf in the Documents folder."},
        {"words", "Unable to send message",
         "The request could not be put in the outbound folder, so nothing was removed here. "
         "Please try again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScreenHarness h(UserInterfaceIdiom::Phone);
        h.show(new ViewController);
        auto* a = new AlertView(c.title, c.message, "Ok", {});
        a->show();
        // These are the object names of the two labels, and the same checks are made on each.
        for (const char* part : {"alertTitle", "alertMessage"}) {
            SCOPED_TRACE(part);
            auto* shown = a->panel()->findChild<QLabel*>(part);
            ASSERT_NE(shown, nullptr);
            // Turning one side into a QString compares the characters. Two const char pointers
            // would be compared by address.
            EXPECT_EQ(shown->text(), part == QString("alertTitle") ? c.title : c.message);
            EXPECT_TRUE(a->panel()->rect().contains(shown->geometry()));
            // All of it is shown: laid out at the label's width by the text engine, breaking
            // inside a word only where the word does not fit, it needs no more height.
            const int width = shown->contentsRect().width();
            QTextDocument laidOut;
            // A text document has a margin of its own by default, which would narrow the lines and
            // add to the height, so it is removed before comparing with the label.
            laidOut.setDocumentMargin(0);
            laidOut.setDefaultFont(shown->font());
            laidOut.setPlainText(shown->text());
            laidOut.setTextWidth(width);
            // The document's height is a fraction and the label's is in whole pixels, so one pixel
            // of rounding is allowed.
            EXPECT_LE(laidOut.size().height(), shown->contentsRect().height() + 1);
            // Text whose words fit breaks between words only, as a plain label does.
            const QFontMetrics metrics(shown->font());
            bool wordsFit = true;
            // A single word wider than the label is enough to clear the flag, and the comparison
            // with a plain label is then skipped, since a plain label would not break inside that
            // word.
            for (const QString& word : shown->text().split(' '))
                wordsFit = wordsFit && metrics.horizontalAdvance(word) <= width;
            if (wordsFit) {
                QLabel plain(shown->text());
                plain.setFont(shown->font());
                plain.setWordWrap(true);
                // Whole-number division turns the heights into line counts, so a few spare pixels
                // do not matter: with a line spacing of 17, heights of 51 and 54 both count as 3
                // lines.
                EXPECT_EQ(shown->contentsRect().height() / metrics.lineSpacing(),
                          plain.heightForWidth(width) / metrics.lineSpacing());
            }
        }
        h.screenshot(screenshotName(c.name));
        // The alert is answered before the round ends, so none is still open when the next harness
        // is made.
        ASSERT_TRUE(ui::testing::pressAlertButton("Ok"));
    }
}

TEST_F(AlertTest, ActionSheetNumbersDestructiveFirstAndCancelLast) {
    // The destructive button is 0, "Other" is 1 and cancel comes last as 2. This differs from an
    // alert, where cancel is number 0.
    ActionSheet s("Send/Receive Mail", "Cancel", "Send/Receive Mail", {"Other"});
    EXPECT_EQ(s.destructiveButtonIndex(), 0);
    EXPECT_EQ(s.buttonTitleAtIndex(1), "Other");
    EXPECT_EQ(s.cancelButtonIndex(), 2);
    // The new button takes over index 2 and cancel moves to 3. A cancel index kept from before
    // adding a button is therefore out of date and must be asked for again.
    EXPECT_EQ(s.addButtonWithTitle("Added"), 2);
    EXPECT_EQ(s.cancelButtonIndex(), 3);
    EXPECT_EQ(s.buttonTitleAtIndex(3), "Cancel");
    // An empty destructive title makes no such button, so the others start at 0: "A" is 0, "B" is
    // 1 and cancel is 2.
    ActionSheet plain("t", "Cancel", "", {"A", "B"});
    EXPECT_EQ(plain.destructiveButtonIndex(), -1);
    EXPECT_EQ(plain.firstOtherButtonIndex(), 0);
    EXPECT_EQ(plain.cancelButtonIndex(), 2);
}

TEST_F(AlertTest, ActionSheetOnPhoneAndTablet) {
    for (auto idiom : {UserInterfaceIdiom::Phone, UserInterfaceIdiom::Pad}) {
        bool pad = idiom == UserInterfaceIdiom::Pad;
        SCOPED_TRACE(pad ? "tablet" : "phone");
        ScreenHarness h(idiom);
        auto* root = new ViewController;
        auto* item = new BarButtonItem(BarButtonSystemItem::Action);
        // The sheet is anchored to this item, so it has to be on the toolbar before the sheet is
        // shown.
        root->setToolbarItems({item});
        h.showInNavigationController(root);
        // With no other buttons the destructive one is 0 and cancel is 1, the two numbers that the
        // checks below expect.
        auto* sheet = new ActionSheet("Send/Receive Mail", "Cancel", "Send/Receive Mail", {});
        QList<int> dismissed;
        QObject::connect(sheet, &ActionSheet::didDismissWithButtonIndex,
                         [&](int i) { dismissed << i; });
        sheet->showFromBarButtonItem(item, true);
        ASSERT_EQ(ui::testing::visibleActionSheet(), sheet);
        h.screenshot(screenshotName(pad ? "tablet" : "phone"));
        // The tablet's anchored sheet has no cancel button: a tap outside cancels.
        bool cancelShown = false;
        for (auto* b : sheet->panel()->findChildren<QPushButton*>()) {
            // The number is read from a property on the button. A button without the property
            // would give 0, so it could not be mistaken for cancel.
            if (b->property("buttonIndex").toInt() == 1) cancelShown = true;
        }
        EXPECT_EQ(cancelShown, !pad);
        if (pad) {
            // The tap lands 5 pixels in from the window's lower left corner, outside the sheet. It
            // is reported with the cancel index 1, although no button with that number is on the
            // panel.
            ui::testing::tapAt(h.window(), QPoint(5, h.window()->height() - 5));
            EXPECT_EQ(dismissed, QList<int>{1});
        } else {
            ASSERT_TRUE(ui::testing::pressActionSheetButton("Send/Receive Mail"));
            EXPECT_EQ(dismissed, QList<int>{0});
        }
        EXPECT_EQ(ui::testing::visibleActionSheet(), nullptr);
    }
}

}  // namespace
}  // namespace zintar
