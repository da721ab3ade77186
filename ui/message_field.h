#pragma once
// Field descriptors: a field's title, whether it is required, its tag, and the
// token field that shows it. A descriptor keeps its field's content (a
// TokenFieldModel) for its whole life and makes the field's widget on the
// first request, so the content survives when a screen rebuilds its fields,
// and exists when no screen is shown at all.
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QToolButton>
#include <memory>

#include "ui/picker_text_field.h"
#include "ui/token_field_model.h"

namespace zintar::ui {

class myMessageField;

// A field's button (the right view): the first icon the theme has, else the short
// text, with the tool tip as its accessible name. It takes the keyboard by Tab only.
QToolButton* makeFieldButton(const QString& objectName, const QStringList& iconNames,
                             const QString& fallbackText, const QString& toolTip);

// The screen that owns the fields: the delegate of their widgets.
class MessageFieldController : public mySearchTextFieldDelegate {
  public:
    // Whether a recipient field gets the contact-add button.
    virtual bool showsRecipientPicker(const myMessageField* field) { return true; }
    // The contact-add button of the field with this tag was clicked.
    virtual void showRecipientPicker(int fieldTag) {}
};

class myMessageField {
  public:
    myMessageField(const QString& title, bool required, int tag);
    virtual ~myMessageField();
    myMessageField(const myMessageField&) = delete;
    myMessageField& operator=(const myMessageField&) = delete;

    const QString& title() const { return title_; }
    bool required() const { return required_; }
    int fieldTag() const { return fieldTag_; }

    // The field's content, with or without a widget.
    TokenFieldModel& model() const { return *model_; }
    const std::shared_ptr<TokenFieldModel>& sharedModel() const { return model_; }

    // The field's widget, made on the first call (none from this base class).
    virtual myPickerTextField* createViewForController(MessageFieldController* controller);
    // The widget when one was made and still exists.
    myPickerTextField* myTextField() const { return view_; }

    virtual QString description() const { return title_; }

  protected:
    // A token field set up as every descriptor's field is.
    myPickerTextField* makeField(MessageFieldController* controller);

    QString title_;
    bool required_;
    int fieldTag_;
    std::shared_ptr<TokenFieldModel> model_;
    QPointer<myPickerTextField> view_;
};

// To, cc, bcc and the attachments.
class myMessageRecipientField : public myMessageField {
  public:
    using myMessageField::myMessageField;
    myPickerTextField* createViewForController(MessageFieldController* controller) override;
    // The contact-add button's action.
    void showRecipientPicker();
    QString description() const override;

  private:
    MessageFieldController* controller_ = nullptr;
};

class myMessageTextField : public myMessageField {
  public:
    using myMessageField::myMessageField;
    myPickerTextField* createViewForController(MessageFieldController* controller) override;
    QString description() const override;
};

class myMessageSubjectField : public myMessageTextField {
  public:
    using myMessageTextField::myMessageTextField;
};

}  // namespace zintar::ui
