/*
 * Shows one device's settings as a form. ConnectionDetailEditor supplies the contents and judges
 * them; this screen moves text between it and the widgets. setText() fills the widgets and keeps
 * what it showed in shown_, form() reads them back, and save() hands the accepted settings to the
 * connection type screen. The right bar item has two roles, told apart by its tag: during editing
 * it ends the editing, otherwise it saves. viewDidLoad() has to run before any of this, since it
 * creates the editor and the widgets.
 */
#include "linkui/connection_detail_vc.h"

#include <QEvent>
#include <QFocusEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "linkui/cancel_save_items.h"
#include "linkui/configure_firewall_vc.h"
#include "linkui/connection_type_vc.h"
#include "platform/credential_store.h"
#include "platform/user_defaults.h"
#include "ui/fonts.h"
#include "ui/navigation_controller.h"
#include "ui/tags.h"

namespace zintar {

namespace {

constexpr const char* kDevicePasswordPlaceholder = "<device default password>";
constexpr const char* kDefaultPasswordPlaceholder = "<default password>";

constexpr const char* kStoredPasswordKeptPlaceholder = "<unchanged>";

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// Problems are said in red.
QPalette problemPalette(const QWidget* label) {
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, QColor(200, 30, 30));
    return p;
}

}  // namespace

connectionDetailVC::connectionDetailVC(bool serviceEdition, QWidget* parent)
    : ui::ViewController(parent), serviceEdition_(serviceEdition) {
    setObjectName("connectionDetailVC");
    setTitle("Device");
}

connectionDetailVC::~connectionDetailVC() = default;

void connectionDetailVC::setConn(connectionTypeVC* conn) {
    conn_ = conn;
}

connectionTypeVC* connectionDetailVC::conn() const {
    return conn_;
}

QLineEdit* connectionDetailVC::makeField(const QString& name) {
    auto* field = new QLineEdit(this);
    field->setObjectName(name);
    field->setFont(ui::systemFont(16));
    // Lets eventFilter() see the field lose the keyboard, which is when its number is checked.
    field->installEventFilter(this);
    // A field is being edited from the user's first change to it until it is left: the
    // keyboard merely resting in a field (as it does when the form opens) edits nothing.
    connect(field, &QLineEdit::textEdited, this, [this, field] {
        // textEdited reports only changes by the user, not setText(). Filling the form therefore
        // starts no editing, and the boxes written by spreadAddress() do not call it again.
        editingField_ = field;
        setEditingButton(true);
        spreadAddress(field);
    });
    fields_.append(field);
    return field;
}

void connectionDetailVC::spreadAddress(QLineEdit* box) {
    const auto at = std::find(address_.begin(), address_.end(), box);
    if (at == address_.end() || !box->text().contains('.')) return;
    const QStringList parts = box->text().trimmed().split('.');
    auto next = at;
    for (qsizetype k = 0; k < parts.size() && next != address_.end(); ++k, ++next) {
        // An empty part (a dot typed at the end) leaves the box after it as it is.
        if (k == 0 || !parts[k].trimmed().isEmpty()) (*next)->setText(parts[k].trimmed());
    }
    // The keyboard goes on to the last box the address reached.
    QLineEdit* last = *(next - 1);
    if (last != box) {
        // Taking the keyboard away makes eventFilter() check the box being left, and its editing
        // ends there if the number passes. The text is then selected so that typing replaces it.
        last->setFocus(Qt::TabFocusReason);
        last->selectAll();
    }
}

void connectionDetailVC::viewDidLoad() {
    // Needed before the setText() at the end, which asks the editor for the contents.
    editor_ = std::make_unique<ConnectionDetailEditor>(settings_, defaults_);

    saveButton_ = addCancelAndSaveItems(
        this, [this] { cancel(); }, [this] { save(); });
    // save() goes by this tag, so it has to match the role from the start; setEditingButton()
    // changes it later.
    saveButton_->setTag(kDetailSaveTag);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(10);
    idLabel_ = ui::plainLabel({}, this);
    idLabel_->setObjectName("IDLabel");
    idLabel_->setFont(ui::boldSystemFont(14));
    layout->addWidget(idLabel_);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(10);
    int row = 0;
    // The four parts of the address take a row of their own, under their label.
    grid->addWidget(ui::plainLabel("Device address:", this), row++, 0, 1, 2);
    auto* addressRow = new QHBoxLayout;
    addressRow->setSpacing(2);
    for (int i = 0; i < 4; ++i) {
        address_[i] = makeField(QStringLiteral("IPAddress%1").arg(i + 1));
        // Room for a whole address pasted into one box ("255.255.255.255"), which spreads.
        address_[i]->setMaxLength(15);
        address_[i]->setFixedWidth(52);
        address_[i]->setAlignment(Qt::AlignCenter);
        addressRow->addWidget(address_[i]);
        if (i < 3) addressRow->addWidget(ui::plainLabel(".", this));
    }
    addressRow->addStretch(1);
    grid->addLayout(addressRow, row++, 0, 1, 2);
    grid->addWidget(ui::plainLabel("Port:", this), row, 0);
    port_ = makeField("IPPort");
    port_->setMaxLength(8);
    port_->setFixedWidth(90);
    grid->addWidget(port_, row++, 1, Qt::AlignLeft);
    dialLabel_ = ui::plainLabel("Dial number:", this);
    dialLabel_->setObjectName("dialLabel");
    // Created in both editions, because setText() and form() use the field without asking which
    // edition this is.
    dialNumber_ = makeField("DialNumber");
    if (serviceEdition_) {
        grid->addWidget(dialLabel_, row, 0);
        grid->addWidget(dialNumber_, row++, 1);
    } else {
        // The other edition has no dial number: the rows below move up.
        dialLabel_->hide();
        dialNumber_->hide();
    }
    passwordLabel_ = ui::plainLabel("Device password:", this);
    passwordLabel_->setObjectName("passwordLabel");
    grid->addWidget(passwordLabel_, row, 0);
    password_ = makeField("DevicePassword");
    password_->setEchoMode(QLineEdit::Password);
    grid->addWidget(password_, row++, 1);
    // Under the field: why it is empty when the keyring could not give the stored password.
    passwordProblem_ = ui::plainLabel({}, this);
    passwordProblem_->setObjectName("passwordProblem");
    passwordProblem_->setWordWrap(true);
    passwordProblem_->setPalette(problemPalette(passwordProblem_));
    passwordProblem_->hide();
    grid->addWidget(passwordProblem_, row++, 1);
    // textChanged also fires for setText() and clear(), so the note follows changes made by the
    // program as well as typing.
    connect(password_, &QLineEdit::textChanged, this, [this] { showPasswordProblem(); });
    grid->setColumnStretch(1, 1);
    layout->addLayout(grid);

    messageLabel_ = ui::plainLabel({}, this);
    messageLabel_->setObjectName("messageLabel");
    messageLabel_->setWordWrap(true);
    messageLabel_->setPalette(problemPalette(messageLabel_));
    messageLabel_->hide();
    layout->addWidget(messageLabel_);

    firewallButton_ = new QPushButton("Firewall...", this);
    firewallButton_->setObjectName("configureFirewall");
    connect(firewallButton_, &QPushButton::clicked, this, [this] { configureFirewall(); });
    layout->addWidget(firewallButton_);
    auto* buttons = new QHBoxLayout;
    resetButton_ = new QPushButton("Reset", this);
    resetButton_->setObjectName("resetButton");
    connect(resetButton_, &QPushButton::clicked, this, [this] { reset(); });
    defaultButton_ = new QPushButton("Defaults", this);
    defaultButton_->setObjectName("defaultButton");
    connect(defaultButton_, &QPushButton::clicked, this, [this] { useDefaultSettings(); });
    buttons->addWidget(resetButton_);
    buttons->addWidget(defaultButton_);
    layout->addLayout(buttons);
    layout->addStretch(1);

    // Runs once all widgets exist, since it writes to each part of the form.
    setText();
}

// Overwrites whatever was typed with the editor's contents. With withPassword false the password
// field keeps its text, and a caller that wants it empty clears it first.
void connectionDetailVC::setText(bool withPassword) {
    // Kept for later: checkField() reads the editable flags from it, showPasswordProblem() the
    // unreadable flag, and form() starts from it.
    shown_ = editor_->setText(withPassword);
    idLabel_->setText(q(shown_.idLabel));
    for (int i = 0; i < 4; ++i) {
        address_[i]->setText(q(shown_.octets[i]));
        address_[i]->setEnabled(shown_.addressEditable);
    }
    port_->setText(q(shown_.port));
    port_->setEnabled(shown_.portEditable);
    dialNumber_->setText(q(shown_.dialNumber));
    dialNumber_->setEnabled(shown_.dialNumberEditable && shown_.dialNumberEnabled);
    if (withPassword) password_->setText(q(shown_.password));
    // An empty field whose stored password could not be read keeps that password.
    password_->setPlaceholderText(!withPassword               ? kDefaultPasswordPlaceholder
                                  : shown_.passwordUnreadable ? kStoredPasswordKeptPlaceholder
                                                              : kDevicePasswordPlaceholder);
    firewallButton_->setVisible(shown_.showsFirewallButton);
    showMessage({});
    // Called directly because textChanged stays silent when the password text is the same as
    // before, even though passwordUnreadable may have changed.
    showPasswordProblem();
}

void connectionDetailVC::showPasswordProblem() {
    // Said while the field is empty, as the account form does: a password typed anew is
    // what Save stores.
    const bool show = shown_.passwordUnreadable && password_->text().isEmpty();
    passwordProblem_->setText(show ? kKeyringUnavailableProblem : QString());
    passwordProblem_->setVisible(show);
}

ConnectionDetailForm connectionDetailVC::form() const {
    // Starting from shown_ carries along the values that have no input here, such as the flags.
    // The typed password is not copied in; save() passes it separately.
    ConnectionDetailForm f = shown_;
    for (int i = 0; i < 4; ++i) f.octets[i] = address_[i]->text().toStdString();
    f.port = port_->text().toStdString();
    f.dialNumber = dialNumber_->text().toStdString();
    return f;
}

void connectionDetailVC::showMessage(const QString& text) {
    // Clearing the message also forgets its field. checkField() sets the field again after showing
    // an error.
    if (text.isEmpty()) messageField_ = nullptr;
    messageLabel_->setText(text);
    messageLabel_->setVisible(!text.isEmpty());
}

// Returns whether the field may be left, and keeps the message in step with the answer. Fields
// without a check (dial number, password, locked ones) give true and leave the message alone.
bool connectionDetailVC::checkField(QLineEdit* field) {
    const bool isPort = field == port_;
    const bool isOctet = std::find(address_.begin(), address_.end(), field) != address_.end();
    // Only the address and the port carry numbers the dialers read; locked fields are not edited.
    if (!(isPort ? shown_.portEditable : isOctet && shown_.addressEditable)) return true;
    std::optional<std::string> error = ConnectionDetailEditor::fieldError(
        isPort ? DetailField::Port : DetailField::Octet, field->text().toStdString());
    if (error) {
        showMessage(q(*error));
        messageField_ = field;
    } else if (messageField_ == field) {
        // Only the field the message is about takes it away.
        showMessage({});
    }
    return !error;
}

bool connectionDetailVC::eventFilter(QObject* watched, QEvent* event) {
    // Null for a watched object that is not a line edit. The event is passed on at the end, so the
    // field still handles its own loss of focus.
    auto* field = qobject_cast<QLineEdit*>(watched);
    if (field && fields_.contains(field)) {
        if (event->type() == QEvent::FocusOut) {
            const auto reason = static_cast<QFocusEvent*>(event)->reason();
            // Another window taking the keyboard is no leaving of the field.
            if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason) {
                if (!checkField(field)) {
                    // The field keeps the keyboard until its number is one the dialers read.
                    QPointer<QLineEdit> keep = field;
                    // The focus change is still under way at this point, so the keyboard is given
                    // back on a later pass of the event loop. The field may be gone by then, hence
                    // the guarded pointer.
                    QTimer::singleShot(0, this, [keep] {
                        if (keep) keep->setFocus(Qt::OtherFocusReason);
                    });
                } else if (field == editingField_) {
                    // Reached only for the field being edited. When a field with a bad number
                    // takes the keyboard back, the one that briefly had it is left too, and that
                    // must not turn the item back to Save.
                    editingField_ = nullptr;
                    setEditingButton(false);
                }
            }
        }
    }
    return ui::ViewController::eventFilter(watched, event);
}

void connectionDetailVC::setEditingButton(bool editing) {
    const QString title = editing ? "Dismiss" : "Save";
    // Each change by the user calls this, so an unchanged title returns before the bar is laid out
    // again.
    if (saveButton_->title() == title) return;
    saveButton_->setTitle(title);
    saveButton_->setTag(editing ? kDetailDismissTag : kDetailSaveTag);
    // Set again, so that the bar makes room for the new title.
    setRightBarButtonItem(saveButton_);
}

void connectionDetailVC::endEditing() {
    QLineEdit* field = editingField_;
    // Without an edited field, the one holding the keyboard is checked instead.
    if (!field) field = qobject_cast<QLineEdit*>(focusWidget());
    if (field && fields_.contains(field)) {
        if (!checkField(field)) {
            // A refused number ends nothing: the item stays at Dismiss and the keyboard returns to
            // the field.
            field->setFocus(Qt::OtherFocusReason);
            return;
        }
        // If the field holds the keyboard, this runs eventFilter(), which already ends the
        // editing. The lines after the block cover a field that has lost it; for one already
        // handled they change nothing.
        field->clearFocus();
    }
    editingField_ = nullptr;
    setEditingButton(false);
}

void connectionDetailVC::save() {
    // During editing the first press only checks and leaves the field; saving takes a second
    // press.
    if (saveButton_->tag() == kDetailDismissTag) {
        endEditing();
        return;
    }
    ConnectionDetailEditor::SaveResult result =
        editor_->save(form(), password_->text().toStdString());
    // Without settings the form was refused: the reason is shown and the screen stays open with
    // the typed text.
    if (!result.settings) {
        showMessage(q(result.error));
        return;
    }
    // With no connection type screen set, the settings are not handed on, but this screen closes
    // all the same.
    if (conn_) conn_->updateSettings(*result.settings);
    dismissViewControllerAnimated(true);
}

void connectionDetailVC::cancel() {
    // Typed text reaches the editor only in save(), so closing drops it.
    dismissViewControllerAnimated(true);
}

void connectionDetailVC::reset() {
    // Takes the settings stored in the user defaults at this moment, not the settings_ the editor
    // was created with, and then refills the whole form, password included.
    editor_->reset(UserDefaults::standard().objectForKey("connectionSettings")["settings"]);
    setText();
}

void connectionDetailVC::useDefaultSettings() {
    editor_->useDefaultSettings();
    // setText(false) does not touch this field, so it is emptied here and then shows the default
    // password placeholder.
    password_->clear();
    setText(false);
}

void connectionDetailVC::configureFirewall() {
    auto* firewall = new configureFirewallVC;
    firewall->setDetailVC(this);
    // Asked of the editor, not of the stored settings, so a choice made earlier on this form is
    // the one checked. It is set before presenting because the rows draw from it.
    firewall->setFirewallSetting(editor_->firewallSetting());
    presentViewController(new ui::NavigationController(firewall), true);
}

void connectionDetailVC::setFirewallSetting(int setting) {
    // Called from the firewall screen's save(). Only the editor is told; without a setText() here,
    // text typed in the form stays as it is.
    editor_->setFirewallSetting(setting);
}

}  // namespace zintar
