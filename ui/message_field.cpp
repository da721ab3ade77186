/*
 * Builds picker text fields from descriptors that hold a title, a tag and a token model. Field and
 * descriptor share the model, so description() reads the content without touching the widget. The
 * recipient and text descriptors make their field on the first request and hand out the same one
 * while view_ is set.
 */
#include "ui/message_field.h"

#include <QToolButton>

#include "platform/log.h"
#include "ui/fonts.h"
#include "ui/icons.h"
#include "ui/tags.h"

namespace zintar::ui {

// The button is made without a parent, so the caller must place it in a widget that owns it.
QToolButton* makeFieldButton(const QString& objectName, const QStringList& iconNames,
                             const QString& fallbackText, const QString& toolTip) {
    auto* button = new QToolButton;
    button->setObjectName(objectName);
    button->setAutoRaise(true);
    // A click leaves the focus where it was, for example in the text field.
    button->setFocusPolicy(Qt::TabFocus);
    const QIcon icon = themeIcon(iconNames);
    if (icon.isNull()) {
        button->setText(fallbackText);
    } else {
        button->setIcon(icon);
    }
    button->setToolTip(toolTip);
    // A button showing only an icon has no text for a screen reader to speak.
    button->setAccessibleName(toolTip);
    return button;
}

myMessageField::myMessageField(const QString& title, bool required, int tag)
    : title_(title),
      required_(required),
      fieldTag_(tag),
      model_(std::make_shared<TokenFieldModel>(tag)) {}

myMessageField::~myMessageField() {
    // The widget may outlive the descriptor inside its screen; it keeps the model alive.
}

// The base descriptor has no field to offer, so callers must be ready for null.
myPickerTextField* myMessageField::createViewForController(MessageFieldController*) {
    log::line("nil in createViewController");
    return nullptr;
}

myPickerTextField* myMessageField::makeField(MessageFieldController* controller) {
    auto* field = new myPickerTextField(model_);
    field->setObjectName(QStringLiteral("field%1").arg(fieldTag_));
    field->setDelegate(controller);
    field->setFont(systemFont(14));
    QPalette p = field->palette();
    p.setColor(QPalette::Base, Qt::white);
    field->setPalette(p);
    setTag(field, fieldTag_);
    // A field that may not take the keyboard is closed to both focus and editing.
    if (!field->canBecomeFirstResponder()) {
        field->setFocusPolicy(Qt::NoFocus);
        field->setReadOnly(true);
    }
    return field;
}

myPickerTextField* myMessageRecipientField::createViewForController(
    MessageFieldController* controller) {
    if (view_) return view_;
    myPickerTextField* field = makeField(controller);
    // Stored before the controller is asked anything, so a request for the view from there gets
    // this field and not a second one.
    view_ = field;
    if (controller && controller->showsRecipientPicker(this)) {
        QToolButton* add = makeFieldButton("contactAddButton", {"contact-new", "list-add"}, "+",
                                           "Choose from contacts");
        QObject::connect(add, &QToolButton::clicked, field, [this] { showRecipientPicker(); });
        field->setRightView(add);
    }
    return field;
}

void myMessageRecipientField::showRecipientPicker() {
    if (!view_) return;
    // A delegate of another type, or none, makes this do nothing.
    if (auto* controller = dynamic_cast<MessageFieldController*>(view_->delegate()))
        controller->showRecipientPicker(fieldTag_);
}

QString myMessageRecipientField::description() const {
    QStringList names;
    // With the title "To:" and cells named Ann and Bob this gives "To: Ann, Bob".
    for (const auto& object : model_->cells()) names << object->name();
    return QStringLiteral("%1 %2").arg(title_, names.join(", "));
}

myPickerTextField* myMessageTextField::createViewForController(MessageFieldController* controller) {
    if (view_) return view_;
    view_ = makeField(controller);
    return view_;
}

QString myMessageTextField::description() const {
    return QStringLiteral("%1 %2").arg(title_, model_->text());
}

}  // namespace zintar::ui
