/*
 * Shows the account form as a table and passes the user's input to AccountConfig, which keeps the
 * text and decides what may be saved. The account is loaded before the table gets its data source,
 * because the title, the row counts and the cell contents depend on it. A keystroke goes through
 * fieldEdited to the buffers, and then the row's problem line and the Save button are refreshed.
 * Cells are recycled, so a field is known by its tag and not by its row. Option rows push further
 * screens, some of which get this form so that they can reload its table.
 */
#include "settings/account_config_view.h"

#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QPalette>
#include <QResizeEvent>
#include <QVBoxLayout>

#include "platform/log.h"
#include "settings/remote_accounts_vc.h"
#include "settings/size_limit_vc.h"
#include "settings/text_settings_vc.h"
#include "ui/alert_view.h"
#include "ui/fonts.h"
#include "ui/navigation_controller.h"
#include "ui/tags.h"

namespace zintar {

namespace {

// Shared by all forms of the process and built on first use, so it can be set before a form
// exists. It starts empty, hence the test before it is called in save.
std::function<void()>& mainMenuReload() {
    static std::function<void()> reload;
    return reload;
}

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

// The field's text as it stood before the user's last edit.
constexpr const char* kPresentTextProperty = "presentText";

// For text set by the program. QLineEdit does not emit textEdited for setText, so fieldEdited does
// not run and the property must be brought up to date here; otherwise the next keystroke would be
// compared with stale text.
void setFieldText(QLineEdit* field, const QString& text) {
    field->setText(text);
    field->setProperty(kPresentTextProperty, text);
}

}  // namespace

// ---- accountCell

accountCell::accountCell(const QString& reuseIdentifier, QWidget* parent)
    : ui::TableViewCell(ui::TableViewCellStyle::Default, reuseIdentifier, parent) {
    textLabel()->setFont(ui::systemFont(14));
    textLabel()->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    inputField_ = new QLineEdit(contentView());
    inputField_->setFrame(false);
    inputField_->setFont(ui::systemFont(14));
    // QLineEdit cuts typed or pasted text at this length, so the form never passes on longer
    // input.
    inputField_->setMaxLength(static_cast<int>(kMaxAccountFieldLength));
    problem_ = ui::plainLabel({}, contentView());
    problem_->setObjectName("fieldProblem");
    problem_->setFont(ui::systemFont(10));
    QPalette p = problem_->palette();
    p.setColor(QPalette::WindowText, QColor(0xC0, 0x20, 0x20));
    problem_->setPalette(p);
    problem_->hide();
}

// The row is laid out again at once because the field gives up height to the problem line or takes
// it back.
void accountCell::setProblem(const QString& problem) {
    problem_->setText(problem);
    problem_->setVisible(!problem.isEmpty());
    layoutSubviews();
}

// The base class lays out first, then these fixed positions override it. In a row 320 wide the
// field starts at 105 and is 210 wide, leaving 5 at the right; with a problem it is 28 high and
// the line below takes 16, which together fill the 44 of the row. The maximum with 0 keeps the
// width from going negative in a row narrower than 110.
void accountCell::layoutSubviews() {
    ui::TableViewCell::layoutSubviews();
    // Visibility is asked relative to the cell, since a plain isVisible would be false while the
    // cell itself is not yet on screen and the field would then cover the problem line.
    textLabel()->setGeometry(0, 0, 90, 44);
    // The problem line takes the lower part of the row while there is one; the
    // row's separator stays visible under the field.
    const int fieldHeight = problem_->isVisibleTo(this) ? 28 : 43;
    inputField_->setGeometry(105, 0, std::max(0, width() - 110), fieldHeight);
    problem_->setGeometry(105, 28, std::max(0, width() - 110), 16);
}

// ---- accountConfigView

accountConfigView::accountConfigView(AppDelegate_Shared& hub, QWidget* parent)
    : ui::ViewController(parent), config_(hub) {
    // Provisional: which of the two titles applies is known only after the load in viewDidLoad.
    setTitle("Registration");
    setObjectName("accountConfigView");
    // Makes "accountCreated" come from the form, so observers can match on the form and need not
    // know the AccountConfig inside it.
    config_.setNotificationObject(this);
}

accountConfigView::~accountConfigView() = default;

void accountConfigView::setMainMenuReload(std::function<void()> reload) {
    mainMenuReload() = std::move(reload);
}

void accountConfigView::viewDidLoad() {
    table_ = new ui::TableView(ui::TableViewStyle::Grouped, this);
    table_->setObjectName("table");
    table_->setGeometry(rect());

    save_ = new ui::BarButtonItem(ui::BarButtonSystemItem::Save, this);
    connect(save_, &ui::BarButtonItem::triggered, this, &accountConfigView::save);
    setRightBarButtonItem(save_);
    cancel_ = new ui::BarButtonItem(ui::BarButtonSystemItem::Cancel, this);
    connect(cancel_, &ui::BarButtonItem::triggered, this, &accountConfigView::cancel);
    setLeftBarButtonItem(cancel_);
    setHidesBackButton(true);

    // Must come before the title, the Save button and the table are set, as they all ask config_
    // what was found.
    config_.load();
    // The form registers a new account; once one exists it edits that account.
    setTitle(config_.existsInContext() ? "Account" : "Registration");
    refreshSaveButton();

    table_->setDataSource(this);
    table_->setDelegate(this);
    table_->reloadData();
}

void accountConfigView::resizeEvent(QResizeEvent* event) {
    ui::ViewController::resizeEvent(event);
    // Qt may deliver a resize before viewDidLoad has created the table.
    if (table_) table_->setGeometry(rect());
}

// Searches only the visible cells. Option rows are plain cells, so the cast gives null and they
// are skipped.
QLineEdit* accountConfigView::fieldWithTag(int tag) const {
    if (!table_) return nullptr;
    for (ui::TableViewCell* cell : table_->visibleCells()) {
        auto* c = qobject_cast<accountCell*>(cell);
        if (c && ui::tag(c->inputField()) == tag) return c->inputField();
    }
    return nullptr;
}

void accountConfigView::refreshSaveButton() {
    if (save_) save_->setEnabled(config_.isSaveEnabled());
}

// A refused save changed nothing, so only the button is brought in line and the form stays. The
// other outcomes reload the main menu first; the two failures then show an alert and keep the form
// open, and only a stored account closes it.
void accountConfigView::save() {
    std::string error;
    const AccountConfig::SaveOutcome outcome = config_.save(&error);
    if (outcome == AccountConfig::SaveOutcome::Refused) {
        refreshSaveButton();
        return;
    }
    if (mainMenuReload()) mainMenuReload()();
    if (outcome == AccountConfig::SaveOutcome::PasswordNotStored) {
        // Say why in plain words; the form stays filled for another try.
        auto* alert = new ui::AlertView("Can't save", qs(kPasswordNotStoredMessage), "Ok", {});
        alert->show();
        return;
    }
    if (outcome == AccountConfig::SaveOutcome::Failed) {
        // The form stays, so the user can try again.
        auto* alert = new ui::AlertView("Can't save", "Operation could not be completed", "Ok", {});
        alert->show();
        return;
    }
    if (ui::NavigationController* nav = navigationController())
        nav->popViewControllerAnimated(true);
}

// The store's changes are dropped before the form is popped.
void accountConfigView::cancel() {
    config_.cancel();
    if (ui::NavigationController* nav = navigationController())
        nav->popViewControllerAnimated(true);
}

// Reloading asks config_ for the option texts again, so a value just stored by a pushed screen
// appears in its row.
void accountConfigView::updateTable() {
    if (table_) table_->reloadData();
}

void accountConfigView::reloadTable() {
    updateTable();
}

// The screen arrives without a parent. When there is no navigation controller to take it, it is
// deleted here, or it would leak.
void accountConfigView::displayAsPushView(ui::ViewController* screen, ui::IndexPath) {
    if (ui::NavigationController* nav = navigationController()) {
        nav->pushViewController(screen, true);
    } else {
        screen->deleteLater();
    }
}

int accountConfigView::numberOfSectionsInTableView(ui::TableView*) {
    return config_.numberOfSections();
}

int accountConfigView::numberOfRowsInSection(ui::TableView*, int section) {
    return config_.numberOfRowsInSection(section);
}

ui::TableViewCell* accountConfigView::cellForRowAtIndexPath(ui::TableView* tableView,
                                                            ui::IndexPath ip) {
    if (ip.section == 0) {
        auto* cell = qobject_cast<accountCell*>(
            tableView->dequeueReusableCellWithIdentifier(QStringLiteral("accountCell")));
        if (!cell) {
            cell = new accountCell(QStringLiteral("accountCell"));
            QLineEdit* field = cell->inputField();
            // The filter and the connection are made once, when the cell is created. Repeating
            // them for a recycled cell would run fieldEdited several times per keystroke. The
            // lambda captures the field and not its tag, because the same field may later serve
            // another row.
            field->installEventFilter(this);
            // No autocorrection on a desktop field; edits go through the form.
            connect(field, &QLineEdit::textEdited, this,
                    [this, field](const QString& text) { fieldEdited(field, text); });
            // Return goes on to the window, which presses Save.
        }
        const std::vector<int> tags = config_.accountFieldTags();
        // A row beyond the edition's tags falls back to the name field instead of reading past the
        // end.
        const int tag = ip.row < static_cast<int>(tags.size()) ? tags[ip.row] : kYourNameTag;
        cell->textLabel()->setText(qs(AccountConfig::accountFieldTitle(tag)));
        configureField(cell, tag);
        return cell;
    }
    ui::TableViewCell* cell = tableView->dequeueReusableCellWithIdentifier(QStringLiteral("Cell"));
    if (!cell) cell = new ui::TableViewCell(ui::TableViewCellStyle::Value1, QStringLiteral("Cell"));
    cell->textLabel()->setFont(ui::systemFont(14));
    cell->textLabel()->setText(qs(config_.optionRowText(ip.section, ip.row)));
    cell->setAccessoryType(ui::TableViewCellAccessoryType::DisclosureIndicator);
    return cell;
}

// Sets everything that depends on the tag, in both directions, since the cell may have served
// another field: a recycled password field must return to normal echo, and an ordinary one must
// start hiding its text.
void accountConfigView::configureField(accountCell* cell, int tag) {
    QLineEdit* field = cell->inputField();
    ui::setTag(field, tag);
    // The password is never shown in clear, not even before editing begins.
    field->setEchoMode(tag == kPasswordTag ? QLineEdit::Password : QLineEdit::Normal);
    QString text;
    if (tag == kDomainTag) {
        field->setPlaceholderText("Required");
        // This call may also fill the empty buffer with the default domain, which is why the
        // problem is asked for only afterwards.
        text = qs(config_.domainForDisplay());
    } else {
        text = qs(config_.buffer(tag));
        field->setPlaceholderText(text.isEmpty() ? QStringLiteral("Required") : QString());
    }
    // A value is drawn as a value; only the empty field's "Required" is drawn faint.
    setFieldText(field, text);
    auto problem = config_.problemForField(tag);
    cell->setProblem(problem ? qs(*problem) : QString());
}

// Only observes the focus: the event is passed on, so the field still handles it as usual.
bool accountConfigView::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::FocusIn) {
        if (auto* field = qobject_cast<QLineEdit*>(watched)) textFieldDidBeginEditing(field);
    }
    return ui::ViewController::eventFilter(watched, event);
}

// Shows the buffer's text again when editing begins. The domain is left out because its displayed
// text comes from domainForDisplay.
void accountConfigView::textFieldDidBeginEditing(QLineEdit* field) {
    const int tag = ui::tag(field);
    if (tag == kYourNameTag || tag == kUserNameTag || tag == kPasswordTag) {
        setFieldText(field, qs(config_.buffer(tag)));
    }
}

// QLineEdit reports only the whole new text, so the change is rebuilt by comparing it with the
// remembered one. From "Bob" to "Boob" the head is "Bo", the tail "b", nothing is removed and "o"
// is inserted.
void accountConfigView::fieldEdited(QLineEdit* field, const QString& text) {
    const int tag = ui::tag(field);
    const QString present = field->property(kPresentTextProperty).toString();
    // The edit as a replacement of the part between the common head and tail.
    qsizetype head = 0;
    const qsizetype shorter = std::min(present.size(), text.size());
    while (head < shorter && present[head] == text[head]) ++head;
    // The tail may not overlap the head. From "aa" to "aaa" the head takes both letters, so the
    // tail must stay empty; counting them twice would give negative lengths below.
    qsizetype tail = 0;
    while (tail < shorter - head &&
           present[present.size() - 1 - tail] == text[text.size() - 1 - tail]) {
        ++tail;
    }
    AccountConfig::FieldChange change;
    change.head = present.left(head).toStdString();
    change.removed = present.mid(head, present.size() - head - tail).toStdString();
    change.tail = present.right(tail).toStdString();
    change.inserted = text.mid(head, text.size() - head - tail).toStdString();

    // The answer can differ from what was typed, as when the user name's earlier capitals turn
    // lower case. It is then written back, and the cursor, which setText moves to the end, returns
    // to its place, limited to the new length.
    const QString after = qs(config_.shouldChangeCharacters(tag, change));
    if (after != text) {
        const int cursor = field->cursorPosition();
        field->setText(after);
        field->setCursorPosition(std::min<int>(cursor, static_cast<int>(after.size())));
    }
    field->setProperty(kPresentTextProperty, after);
    // The buffer takes the final text before the problem and the Save button are worked out from
    // it.
    config_.textDidChange(tag, after.toStdString());

    for (ui::TableViewCell* cell : table_->visibleCells()) {
        auto* c = qobject_cast<accountCell*>(cell);
        if (c && c->inputField() == field) {
            auto problem = config_.problemForField(tag);
            c->setProblem(problem ? qs(*problem) : QString());
        }
    }
    refreshSaveButton();
}

namespace {
// The help footer: 10 points in from the table's sides and 30 down, the text 30 points
// in from the footer's sides and 30 down.
constexpr int kHelpSide = 10 + 30, kHelpTop = 30 + 30, kHelpBottom = 20, kHelpMaxHeight = 300;
}  // namespace

// Only a new registration has help text, under its single section. heightForFooterInSection tests
// the same condition and must use the same font and margins, or the text would be cut off.
QWidget* accountConfigView::viewForFooterInSection(ui::TableView*, int section) {
    if (section != 0 || config_.existsInContext()) return nullptr;
    auto* footer = new QWidget;
    footer->setObjectName("accountHelpFooter");
    footer->setAttribute(Qt::WA_TranslucentBackground);
    QLabel* text = ui::plainLabel(qs(config_.helpText()), footer);
    text->setObjectName("accountHelpText");
    text->setFont(ui::systemFont(14));
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    auto* layout = new QVBoxLayout(footer);
    layout->setContentsMargins(kHelpSide, kHelpTop, kHelpSide, 0);
    layout->addWidget(text, 1);
    return footer;
}

double accountConfigView::heightForFooterInSection(ui::TableView* tableView, int section) {
    // With a content width of 320 the text wraps at 240. A text 120 high gives 60 + 120 + 20 =
    // 200, and one 500 high is limited to 60 + 300 + 20 = 380. The width never goes below 100, so
    // a very narrow table still gives a usable measure.
    if (section != 0 || config_.existsInContext()) return ui::TableViewAutomaticDimension;
    // As high as the help text needs at this width (at most 300 points of text), so that
    // nothing scrolls where there is nothing more to see.
    const int width = std::max(100, tableView->contentWidth() - 2 * kHelpSide);
    const QFontMetrics fm(ui::systemFont(14));
    const int text =
        fm.boundingRect(QRect(0, 0, width, 100000), Qt::TextWordWrap, qs(config_.helpText()))
            .height();
    return kHelpTop + std::min(kHelpMaxHeight, text) + kHelpBottom;
}

// Field rows open nothing. The other sections create a screen without a parent and hand it to
// displayAsPushView, which settles its ownership.
void accountConfigView::didSelectRowAtIndexPath(ui::TableView* tableView, ui::IndexPath ip) {
    tableView->deselectRowAtIndexPath(ip, true);
    AppDelegate_Shared& hub = config_.hub();
    ui::ViewController* screen = nullptr;
    switch (ip.section) {
        case 0:
            return;
        case 1:
            if (ip.row == 0) {
                screen = new fetchedServersVC(hub);
            } else {
                screen = new remoteFetchControlVC;
            }
            break;
        case 2: {
            // Both branches are cast to the common base because the conditional operator needs one
            // type.
            sizeLimitVC* size = ip.row == 0 ? static_cast<sizeLimitVC*>(new inboundSizeVC(hub))
                                            : static_cast<sizeLimitVC*>(new outboundSizeVC(hub));
            size->setConfig(this);
            screen = size;
            break;
        }
        case 3: {
            auto* sms = new textSettingsVC(hub);
            sms->setConfig(this);
            screen = sms;
            break;
        }
        default:
            log::line("can't get here!");
            return;
    }
    displayAsPushView(screen, ip);
}

}  // namespace zintar
