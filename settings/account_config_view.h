#pragma once
// The account form, titled "Registration" for a new account and "Account" once
// one exists: the user's display name, the service user name and password and,
// in the service's edition, the mail domain; with an existing account also the
// rows that open the remote accounts, the size limits and the SMS notice. A
// thin view over AccountConfig, which holds the logic.
#include <QLineEdit>
#include <QPointer>
#include <functional>

#include "settings/account_config.h"
#include "ui/table_view.h"

class QLabel;

namespace zintar {

// A row of an account field: a 14-point right-aligned label and the input field,
// with a line under the field that says why its text cannot be saved.
class accountCell : public ui::TableViewCell {
    Q_OBJECT
  public:
    explicit accountCell(const QString& reuseIdentifier, QWidget* parent = nullptr);

    QLineEdit* inputField() const { return inputField_; }
    QLabel* problemLabel() const { return problem_; }
    // Shows the problem under the field (empty: none).
    void setProblem(const QString& problem);
    void layoutSubviews() override;

  private:
    QLineEdit* inputField_;
    QLabel* problem_;
};

class accountConfigView : public ui::ViewController,
                          public ui::TableViewDataSource,
                          public ui::TableViewDelegate {
    Q_OBJECT
  public:
    // The hub must outlive the form.
    explicit accountConfigView(AppDelegate_Shared& hub, QWidget* parent = nullptr);
    ~accountConfigView() override;

    ui::TableView* table() const { return table_; }
    AccountConfig& config() { return config_; }
    ui::BarButtonItem* saveButton() const { return save_; }
    ui::BarButtonItem* cancelButton() const { return cancel_; }
    // The account field with this tag while its row is on screen, else nullptr.
    QLineEdit* fieldWithTag(int tag) const;

    // Set by the program: reloads the main menu's table after a save.
    static void setMainMenuReload(std::function<void()> reload);

    void save();
    void cancel();
    // The size and SMS screens call this after they store a value.
    void updateTable();
    void reloadTable();
    void displayAsPushView(ui::ViewController* screen, ui::IndexPath indexPath);

    void viewDidLoad() override;

    // Table data source and delegate.
    int numberOfSectionsInTableView(ui::TableView* tableView) override;
    int numberOfRowsInSection(ui::TableView* tableView, int section) override;
    ui::TableViewCell* cellForRowAtIndexPath(ui::TableView* tableView,
                                             ui::IndexPath indexPath) override;
    QWidget* viewForFooterInSection(ui::TableView* tableView, int section) override;
    double heightForFooterInSection(ui::TableView* tableView, int section) override;
    void didSelectRowAtIndexPath(ui::TableView* tableView, ui::IndexPath indexPath) override;
    bool canEditRowAtIndexPath(ui::TableView*, ui::IndexPath) override { return false; }

  protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void configureField(accountCell* cell, int tag);
    void textFieldDidBeginEditing(QLineEdit* field);
    void fieldEdited(QLineEdit* field, const QString& text);
    void refreshSaveButton();

    AccountConfig config_;
    ui::TableView* table_ = nullptr;
    QPointer<ui::BarButtonItem> save_;
    QPointer<ui::BarButtonItem> cancel_;
};

}  // namespace zintar
