/*
 * Lists the remote accounts, edits one in a form, and sets how mail is fetched from them. The list
 * screen builds a phone or tablet form, gives it the list and, for an existing account, that
 * account's data, then pushes it. Inside a form, input goes to form_ first, and refresh() then
 * copies form_'s state back into the widgets, so a save uses form_ and not the widgets. The
 * account must be set before viewDidLoad() runs, because the form is loaded there. The fetch
 * settings screen works one way: it reads its control once and then passes each change on.
 */
#include "settings/remote_accounts_vc.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "settings/option_page.h"
#include "ui/alert_view.h"
#include "ui/fonts.h"
#include "ui/idiom.h"
#include "ui/keyboard.h"
#include "ui/navigation_controller.h"
#include "ui/tags.h"

namespace zintar {

namespace {

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

QLabel* captionLabel(const QString& text, QWidget* parent) {
    QLabel* label = ui::plainLabel(text, parent);
    label->setFont(ui::systemFont(14));
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return label;
}

}  // namespace

// ---- fetchedServersVC

fetchedServersVC::fetchedServersVC(AppDelegate_Shared& hub, QWidget* parent)
    : ui::TableViewController(ui::TableViewStyle::Plain, parent), hub_(hub), list_(hub) {
    setObjectName("fetchedServersVC");
    setTitle("Remote Servers");
}

void fetchedServersVC::viewDidLoad() {
    // The accounts are read here so that the row count and the cells have a filled list to work
    // from.
    list_.updateTable();
    add_ = new ui::BarButtonItem(ui::BarButtonSystemItem::Add, this);
    connect(add_, &ui::BarButtonItem::triggered, this, &fetchedServersVC::add);
    setRightBarButtonItem(add_);
}

// Both branches are cast to the base class because the conditional operator finds no common type
// for two sibling pointers. The setParent call picks the overload for fetchedServersVC, which only
// records the list to refresh. The form therefore has no Qt parent yet, and the caller must push
// it or delete it.
remoteServerFormVC* fetchedServersVC::makeForm() {
    remoteServerFormVC* form = ui::isPad()
                                   ? static_cast<remoteServerFormVC*>(new remoteServeriPadVC(hub_))
                                   : static_cast<remoteServerFormVC*>(new remoteServerVC(hub_));
    form->setParent(this);
    return form;
}

void fetchedServersVC::add() {
    remoteServerFormVC* form = makeForm();
    if (ui::NavigationController* nav = navigationController()) {
        nav->pushViewController(form, true);
    } else {
        // With no navigation controller nothing takes over the parentless form, so it is released
        // here.
        form->deleteLater();
    }
}

void fetchedServersVC::updateTable() {
    // The list is read before the reload, since the table asks list_ for its rows and would
    // otherwise show the old ones.
    list_.updateTable();
    tableView()->reloadData();
}

int fetchedServersVC::numberOfRowsInSection(ui::TableView*, int) {
    return static_cast<int>(list_.remoteServers().size());
}

ui::TableViewCell* fetchedServersVC::cellForRowAtIndexPath(ui::TableView* tableView,
                                                           ui::IndexPath ip) {
    ui::TableViewCell* cell = tableView->dequeueReusableCellWithIdentifier("FetchServerCell");
    // A null result means that no cell is waiting for reuse, so a new one is made under the same
    // identifier.
    if (!cell) cell = new ui::TableViewCell(ui::TableViewCellStyle::Value1, "FetchServerCell");
    const auto& servers = list_.remoteServers();
    if (ip.row >= 0 && ip.row < static_cast<int>(servers.size())) {
        const remoteServer& r = servers[static_cast<std::size_t>(ip.row)];
        cell->textLabel()->setText(qs(r.serverName()));
        cell->detailTextLabel()->setText(qs(r.accountName()));
    }
    cell->setAccessoryType(ui::TableViewCellAccessoryType::DisclosureIndicator);
    return cell;
}

void fetchedServersVC::didSelectRowAtIndexPath(ui::TableView* tableView, ui::IndexPath ip) {
    tableView->deselectRowAtIndexPath(ip, true);
    const auto& servers = list_.remoteServers();
    // Checked before a form is made, so an early return leaves nothing to release. With three
    // servers, rows 0 to 2 pass, while -1 and 3 are ignored.
    if (ip.row < 0 || ip.row >= static_cast<int>(servers.size())) return;
    remoteServerFormVC* form = makeForm();
    // The form must have the account before it is pushed, as its viewDidLoad() loads it. It keeps
    // a copy, so a later refresh of the list cannot change the data being edited.
    form->setRemoteServerInfo(servers[static_cast<std::size_t>(ip.row)]);
    if (ui::NavigationController* nav = navigationController()) {
        nav->pushViewController(form, true);
    } else {
        form->deleteLater();
    }
}

void fetchedServersVC::commitEditingStyle(ui::TableView* tableView,
                                          ui::TableViewCellEditingStyle style, ui::IndexPath ip) {
    if (style != ui::TableViewCellEditingStyle::Delete) return;
    const RemoteServerList::DeleteOutcome outcome = list_.deleteRow(ip.row);
    // Reloaded whatever the outcome, so that the rows match what list_ holds now. The alert comes
    // afterwards, and only for a password that was not removed.
    tableView->reloadData();
    if (outcome == RemoteServerList::DeleteOutcome::PasswordNotRemoved) {
        auto* alert = new ui::AlertView(kRemoteNotDeletedTitle, kRemoteNotDeletedMessage, "Ok", {});
        alert->show();
    }
}

// ---- remoteServerFormVC

remoteServerFormVC::remoteServerFormVC(AppDelegate_Shared& hub, RemoteFormIdiom idiom,
                                       QWidget* parent)
    : ui::ViewController(parent), form_(hub, idiom) {
    setTitle("Add Remote Server");
}

// Builds the widgets, connects them to form_, then loads the account and shows it. The order
// matters at the end: addTypeControl() must have run before refresh(), because the phone form's
// override writes to the button made there.
void remoteServerFormVC::viewDidLoad() {
    save_ = new ui::BarButtonItem(ui::BarButtonSystemItem::Save, this);
    connect(save_, &ui::BarButtonItem::triggered, this, &remoteServerFormVC::save);
    setRightBarButtonItem(save_);
    // Stays off until refresh() at the end of this method asks form_ whether saving is possible.
    save_->setEnabled(false);
    cancel_ = new ui::BarButtonItem(ui::BarButtonSystemItem::Cancel, this);
    connect(cancel_, &ui::BarButtonItem::triggered, this, &remoteServerFormVC::cancel);
    setLeftBarButtonItem(cancel_);

    auto* grid = new QGridLayout;
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(2);
    // Both arrays are indexed by field number, so their order must match constants such as
    // kRemotePassword and kRemotePort, which the loop compares with f.
    const char* titles[kRemoteFieldCount] = {"User Name", "Password", "Server", "Port"};
    const char* names[kRemoteFieldCount] = {"name", "password", "server", "port"};
    // Each field takes two grid rows, the edit and below it the label for its problem. Field 2
    // (Server) thus sits in rows 4 and 5, and after four fields the SSL switch gets row 8, the
    // Enabled switch row 9 and the type control row 10.
    int row = 0;
    for (int f = 0; f < kRemoteFieldCount; ++f) {
        auto* edit = new QLineEdit(this);
        edit->setObjectName(names[f]);
        edit->setMaxLength(static_cast<int>(kMaxRemoteFieldLength));
        edit->setPlaceholderText("Required");
        // The tag holds the field number, which eventFilter() reads back to know where Return was
        // pressed.
        ui::setTag(edit, f);
        if (f == kRemotePassword) edit->setEchoMode(QLineEdit::Password);
        if (f == kRemotePort) edit->setInputMethodHints(Qt::ImhDigitsOnly);
        QLabel* caption = captionLabel(titles[f], this);
        caption->setBuddy(edit);
        grid->addWidget(caption, row, 0);
        grid->addWidget(edit, row, 1);
        fields_[static_cast<std::size_t>(f)] = edit;
        problems_[static_cast<std::size_t>(f)] = makeProblemLabel(this);
        grid->addWidget(problems_[static_cast<std::size_t>(f)], row + 1, 1);
        row += 2;
        // textEdited is emitted for the user's edits but not for setText(), so refresh() can write
        // into the field without coming back here. The field number is captured by value because f
        // changes with the loop.
        connect(edit, &QLineEdit::textEdited, this, [this, f](const QString& text) {
            form_.textDidChange(f, text.toStdString());
            updateSendButton();
        });
        // Return walks the form's own chain and goes no further (no Save by Return).
        edit->installEventFilter(this);
    }
    sslSwitch_ = new QCheckBox(this);
    sslSwitch_->setObjectName("sslSwitch");
    sslSwitch_->setAccessibleName("SSL");
    grid->addWidget(captionLabel("SSL", this), row, 0);
    grid->addWidget(sslSwitch_, row++, 1);
    // clicked, unlike toggled, is not emitted by setChecked(), so refresh() can set the switch
    // without calling toggleSSL() again.
    connect(sslSwitch_, &QCheckBox::clicked, this, &remoteServerFormVC::toggleSSL);
    isEnabled_ = new QCheckBox(this);
    isEnabled_->setObjectName("isEnabled");
    isEnabled_->setAccessibleName("Enabled");
    grid->addWidget(captionLabel("Enabled", this), row, 0);
    grid->addWidget(isEnabled_, row++, 1);
    connect(isEnabled_, &QCheckBox::clicked, this, [this](bool on) {
        form_.setEnabledSwitch(on);
        updateSendButton();
    });
    addTypeControl(grid, row);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->addLayout(grid);
    layout->addStretch(1);

    // list_ is looked up when the callback runs, not when it is set. As a QPointer it turns null
    // if the list screen is destroyed, and the update is then skipped.
    form_.setParentUpdate([this] {
        if (list_) list_->updateTable();
    });
    // For a new account info_ is still a default remoteServer. The refresh() that follows is
    // virtual, so a subclass also brings its own control up to date.
    form_.load(info_);
    refresh();
}

// Copies state from form_ to the widgets and never the other way, so it may be called after any
// change. It relies on fields_ and problems_ being filled, which viewDidLoad() does.
void remoteServerFormVC::refresh() {
    for (int f = 0; f < kRemoteFieldCount; ++f) {
        QLineEdit* edit = field(f);
        const QString text = qs(form_.text(f));
        // setText() moves the cursor to the end and clears the undo history. As this also runs
        // after each keystroke, an unchanged text is left alone so that typing in the middle of a
        // field keeps its place.
        if (edit->text() != text) edit->setText(text);
        // A provider's preset server and port cannot be changed.
        edit->setReadOnly(form_.isFieldLocked(f));
        edit->setEnabled(!form_.isFieldLocked(f));
        const auto problem = form_.problemForField(f);
        // An empty string is passed when there is no problem, so a reason shown earlier does not
        // stay beside a corrected field.
        showProblem(problemLabel(f), problem ? qs(*problem) : QString());
    }
    sslSwitch_->setChecked(form_.isSSLOn());
    sslSwitch_->setEnabled(!form_.isSSLLocked());
    isEnabled_->setChecked(form_.isEnabled());
    if (save_) save_->setEnabled(form_.isSaveEnabled());
}

// Redraws the whole form and not just Save, because one change can affect other widgets: choosing
// a type, for example, can lock the server and port. The call is virtual, so the phone form's type
// button follows too.
void remoteServerFormVC::updateSendButton() {
    refresh();
}

void remoteServerFormVC::toggleSSL(bool on) {
    form_.toggleSSL(on);
    updateSendButton();
}

void remoteServerFormVC::setAccountType(std::int32_t type) {
    form_.setAccountType(type);
    updateSendButton();
}

// Watches the line edits for Return and Enter, on the main keys or the keypad. The cast to
// QLineEdit gives null for another kind of object, so a tag is read only from a line edit. Other
// events go on to the base class.
bool remoteServerFormVC::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        auto* edit = qobject_cast<QLineEdit*>(watched);
        if (edit && (key == Qt::Key_Return || key == Qt::Key_Enter)) {
            textFieldShouldReturn(ui::tag(edit));
            // True ends the handling of the key here: the line edit does not see it and emits no
            // returnPressed.
            return true;
        }
    }
    return ui::ViewController::eventFilter(watched, event);
}

// Focus is dropped first, so that editing ends when form_ names no next field. If it does name
// one, the tab reason makes QLineEdit select its whole text, ready to be typed over.
void remoteServerFormVC::textFieldShouldReturn(int f) {
    field(f)->clearFocus();
    if (auto next = form_.nextFieldAfterReturn(f)) field(*next)->setFocus(Qt::TabFocusReason);
    updateSendButton();
}

// Only a successful save closes the page, and it returns at once since there is nothing left to
// redraw. After a failure or a refusal the form is redrawn, which shows the reasons form_ gives
// for its fields. A refusal therefore needs no alert.
void remoteServerFormVC::save() {
    switch (form_.save()) {
        case RemoteServerForm::SaveOutcome::Saved:
            cancel();
            return;
        case RemoteServerForm::SaveOutcome::Failed: {
            // The form stays with what was typed, so the user can try again.
            auto* alert =
                new ui::AlertView("Can't save", "The remote account could not be saved.", "Ok", {});
            alert->show();
            break;
        }
        case RemoteServerForm::SaveOutcome::Refused:
            break;
    }
    updateSendButton();
}

// Closes the page without touching form_, which is why save() can also use it once the account is
// stored. It is virtual, so an override applies to both paths.
void remoteServerFormVC::cancel() {
    closePage(this);
}

// ---- remoteServerVC

remoteServerVC::remoteServerVC(AppDelegate_Shared& hub, QWidget* parent)
    : remoteServerFormVC(hub, RemoteFormIdiom::Phone, parent) {
    setObjectName("remoteServerVC");
    setContentSizeForViewInPopover(QSize(400, 460));
}

// Called by the base viewDidLoad() before its first refresh(), which needs typeButton_ to exist.
void remoteServerVC::addTypeControl(QGridLayout* grid, int row) {
    typeButton_ = new QPushButton(this);
    typeButton_->setObjectName("accountTypeButton");
    grid->addWidget(captionLabel("Account Type", this), row, 0);
    grid->addWidget(typeButton_, row, 1);
    connect(typeButton_, &QPushButton::clicked, this, &remoteServerVC::showAccountTypes);
}

void remoteServerVC::refresh() {
    remoteServerFormVC::refresh();
    const auto& titles = remoteAccountTypeTitles();
    // The type goes through effectiveRemoteAccountType() before it is used as an index, the same
    // mapping that places the checkmark in fetchAccountType, so button and list agree.
    typeButton_->setText(
        qs(titles[static_cast<std::size_t>(effectiveRemoteAccountType(form_.accountType()))]));
}

void remoteServerVC::showAccountTypes() {
    if (QWidget* focused = focusWidget()) focused->clearFocus();
    auto* types = new fetchAccountType;
    // This overload takes the form that will receive the choice and does not set a Qt parent. The
    // current type is passed before presenting, so the checkmark is right when the list appears.
    types->setParent(this);
    types->setAccountType(form_.accountType());
    presentViewController(new ui::NavigationController(types), true);
}

void remoteServerVC::mousePressEvent(QMouseEvent* event) {
    // A click beside the fields ends the editing.
    if (QWidget* focused = focusWidget()) focused->clearFocus();
    updateSendButton();
    remoteServerFormVC::mousePressEvent(event);
}

// ---- remoteServeriPadVC

remoteServeriPadVC::remoteServeriPadVC(AppDelegate_Shared& hub, QWidget* parent)
    : remoteServerFormVC(hub, RemoteFormIdiom::Tablet, parent) {
    setObjectName("remoteServeriPadVC");
}

// This object supplies the rows itself. They depend on form_, so viewDidLoad() reloads the list
// once the account is loaded.
void remoteServeriPadVC::addTypeControl(QGridLayout* grid, int row) {
    typeList_ = new ui::TableView(ui::TableViewStyle::Plain, this);
    typeList_->setObjectName("typeList");
    typeList_->setMinimumHeight(9 * 44);
    grid->addWidget(captionLabel("Account Type", this), row, 0, Qt::AlignTop);
    grid->addWidget(typeList_, row, 1);
    typeList_->setDataSource(this);
    typeList_->setDelegate(this);
}

void remoteServeriPadVC::viewDidLoad() {
    // Must come first: it creates the fields and, through addTypeControl(), the type list, and it
    // loads form_, all of which the next lines use.
    remoteServerFormVC::viewDidLoad();
    typeList_->reloadData();
    field(kRemoteUserName)->setFocus(Qt::OtherFocusReason);
    updateSendButton();
}

int remoteServeriPadVC::numberOfRowsInSection(ui::TableView*, int) {
    return kRemoteAccountTypeCount;
}

ui::TableViewCell* remoteServeriPadVC::cellForRowAtIndexPath(ui::TableView* tableView,
                                                             ui::IndexPath ip) {
    ui::TableViewCell* cell = tableView->dequeueReusableCellWithIdentifier("Cell");
    if (!cell) cell = new ui::TableViewCell(ui::TableViewCellStyle::Default, "Cell");
    cell->textLabel()->setText(qs(remoteAccountTypeTitles()[static_cast<std::size_t>(ip.row)]));
    // The type is compared as it is, without the mapping of the phone list, so a value that equals
    // no row number leaves every row unmarked. None is set explicitly because a reused cell may
    // still carry a checkmark.
    cell->setAccessoryType(ip.row == form_.accountType() ? ui::TableViewCellAccessoryType::Checkmark
                                                         : ui::TableViewCellAccessoryType::None);
    return cell;
}

void remoteServeriPadVC::didSelectRowAtIndexPath(ui::TableView* tableView, ui::IndexPath ip) {
    // form_ takes the row first. The reload then moves the checkmark to the type form_ now
    // reports, and the last call shows what the new type did to the fields and switches.
    form_.didSelectTypeRow(ip.row);
    tableView->reloadData();
    updateSendButton();
}

// ---- fetchAccountType

fetchAccountType::fetchAccountType(QWidget* parent)
    : ui::TableViewController(ui::TableViewStyle::Plain, parent) {
    setObjectName("fetchAccountType");
    setTitle("Account Type");
}

int fetchAccountType::numberOfRowsInSection(ui::TableView*, int) {
    return kRemoteAccountTypeCount;
}

ui::TableViewCell* fetchAccountType::cellForRowAtIndexPath(ui::TableView* tableView,
                                                           ui::IndexPath ip) {
    ui::TableViewCell* cell = tableView->dequeueReusableCellWithIdentifier("Cell");
    if (!cell) cell = new ui::TableViewCell(ui::TableViewCellStyle::Default, "Cell");
    cell->textLabel()->setText(qs(remoteAccountTypeTitles()[static_cast<std::size_t>(ip.row)]));
    cell->setAccessoryType(ip.row == effectiveRemoteAccountType(accountType_)
                               ? ui::TableViewCellAccessoryType::Checkmark
                               : ui::TableViewCellAccessoryType::None);
    return cell;
}

void fetchAccountType::didSelectRowAtIndexPath(ui::TableView* tableView, ui::IndexPath ip) {
    // The row number serves as the type number. The call updates form_ and redraws the form
    // beneath, including its button. If the form has been destroyed, form_ is null and the list
    // just closes.
    if (form_) form_->setAccountType(ip.row);
    tableView->deselectRowAtIndexPath(ip, true);
    dismissViewControllerAnimated(true);
}

// ---- remoteFetchControlVC

remoteFetchControlVC::remoteFetchControlVC(QWidget* parent) : ui::ViewController(parent) {
    setObjectName("remoteFetchControlVC");
    setTitle("Remote Fetch Settings");
    setContentSizeForViewInPopover(QSize(400, 300));
}

void remoteFetchControlVC::viewDidLoad() {
    // Loaded before the widgets are built, because they take their first values from control_ and
    // are not refreshed from it later.
    control_.load();
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(10);
    // Describes one switch; box points to the member that receives the new check box, so that one
    // loop can fill all three members.
    struct Row {
        const char* caption;
        const char* name;
        int tag;
        QCheckBox** box;
    };
    const Row rows[] = {{"Fetch remote mail", "remoteFetchEnabled", kFetchEnabledTag, &enabled_},
                        {"Asynchronous mode", "asyncMode", kFetchAsyncModeTag, &asyncMode_},
                        {"Debug information", "debugInfo", kFetchDebugInfoTag, &debugInfo_}};
    int r = 0;
    for (const Row& row : rows) {
        auto* box = new QCheckBox(this);
        box->setObjectName(row.name);
        box->setAccessibleName(row.caption);
        ui::setTag(box, row.tag);
        box->setChecked(control_.isOn(row.tag));
        QLabel* caption = ui::plainLabel(row.caption, this);
        caption->setFont(ui::systemFont(15));
        caption->setBuddy(box);
        grid->addWidget(caption, r, 0);
        grid->addWidget(box, r++, 1, Qt::AlignRight);
        // The box is captured as a pointer by value, so each connection keeps its own box after
        // the loop variable is gone.
        connect(box, &QCheckBox::clicked, this, [this, box] { switchDidChange(box); });
        *row.box = box;
    }
    numberToFetch_ = new QLineEdit(this);
    numberToFetch_->setObjectName("numberToFetch");
    numberToFetch_->setMaxLength(12);
    numberToFetch_->setText(qs(control_.countText()));
    QLabel* caption = ui::plainLabel("Number to fetch", this);
    caption->setFont(ui::systemFont(15));
    caption->setBuddy(numberToFetch_);
    grid->addWidget(caption, r, 0);
    grid->addWidget(numberToFetch_, r, 1);
    // The field shows what was typed; the stored count is the bounded number.
    connect(numberToFetch_, &QLineEdit::textEdited, this,
            [this](const QString& text) { control_.countDidChange(text.toStdString()); });
    // Return only ends the editing. Nothing needs storing here, as each edit has already gone to
    // control_.
    connect(numberToFetch_, &QLineEdit::returnPressed, numberToFetch_,
            [this] { numberToFetch_->clearFocus(); });

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->addLayout(grid);
    layout->addStretch(1);
}

void remoteFetchControlVC::switchDidChange(QCheckBox* sender) {
    // clicked arrives after the box has changed, so isChecked() gives the new state. The tag tells
    // control_ which setting it belongs to.
    control_.switchDidChange(ui::tag(sender), sender->isChecked());
}

void remoteFetchControlVC::didTap() {
    // The field is null until viewDidLoad() has built it.
    if (numberToFetch_) numberToFetch_->clearFocus();
    ui::moveViewsForKeyboard(this, false);
}

void remoteFetchControlVC::mousePressEvent(QMouseEvent* event) {
    didTap();
    ui::ViewController::mousePressEvent(event);
}

}  // namespace zintar
