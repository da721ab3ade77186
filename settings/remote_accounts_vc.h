#pragma once
// The remote account screens: the list "Remote Servers", the form of one
// account (remoteServerVC on a phone with its type list fetchAccountType,
// remoteServeriPadVC on a tablet with the type list beside the fields), and
// the collection switches (remoteFetchControlVC). Thin views over the logic
// in remote_accounts.h.
#include <QPointer>
#include <array>

#include "settings/remote_accounts.h"
#include "ui/table_view.h"

class QCheckBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;

namespace zintar {

class remoteServerFormVC;

class fetchedServersVC : public ui::TableViewController {
    Q_OBJECT
  public:
    // The hub must outlive the screen.
    explicit fetchedServersVC(AppDelegate_Shared& hub, QWidget* parent = nullptr);

    RemoteServerList& list() { return list_; }
    ui::TableView* theTableView() const { return tableView(); }
    ui::BarButtonItem* addButton() const { return add_; }

    // Opens the form of a new account.
    void add();
    // Re-reads the accounts and reloads the table (the forms call it after a save).
    void updateTable();

    void viewDidLoad() override;

    int numberOfRowsInSection(ui::TableView* tableView, int section) override;
    ui::TableViewCell* cellForRowAtIndexPath(ui::TableView* tableView,
                                             ui::IndexPath indexPath) override;
    void didSelectRowAtIndexPath(ui::TableView* tableView, ui::IndexPath indexPath) override;
    bool canEditRowAtIndexPath(ui::TableView*, ui::IndexPath) override { return true; }
    void commitEditingStyle(ui::TableView* tableView, ui::TableViewCellEditingStyle style,
                            ui::IndexPath indexPath) override;

  private:
    remoteServerFormVC* makeForm();

    AppDelegate_Shared& hub_;
    RemoteServerList list_;
    QPointer<ui::BarButtonItem> add_;
};

// What the phone and tablet forms share: the four fields, the two switches, Save
// and Cancel, and the reasons a field cannot be saved.
class remoteServerFormVC : public ui::ViewController {
    Q_OBJECT
  public:
    RemoteServerForm& form() { return form_; }

    // The list to refresh after a save.
    using QWidget::setParent;
    void setParent(fetchedServersVC* list) { list_ = list; }
    fetchedServersVC* parentList() const { return list_; }
    // The account to edit; set before the form is shown.
    void setRemoteServerInfo(const remoteServer& info) { info_ = info; }

    QLineEdit* field(int field) const { return fields_[static_cast<std::size_t>(field)]; }
    QLabel* problemLabel(int field) const { return problems_[static_cast<std::size_t>(field)]; }
    QCheckBox* sslSwitch() const { return sslSwitch_; }
    QCheckBox* isEnabledSwitch() const { return isEnabled_; }
    ui::BarButtonItem* saveButton() const { return save_; }
    ui::BarButtonItem* cancelButton() const { return cancel_; }

    void save();
    virtual void cancel();
    void toggleSSL(bool on);
    void updateSendButton();
    virtual void setAccountType(std::int32_t type);

    void viewDidLoad() override;

  protected:
    remoteServerFormVC(AppDelegate_Shared& hub, RemoteFormIdiom idiom, QWidget* parent);
    // Where a subclass adds its type control.
    virtual void addTypeControl(QGridLayout* grid, int row) = 0;
    // Shows what the logic holds.
    virtual void refresh();
    void textFieldShouldReturn(int field);
    bool eventFilter(QObject* watched, QEvent* event) override;

    RemoteServerForm form_;

  private:
    std::array<QLineEdit*, kRemoteFieldCount> fields_{};
    std::array<QLabel*, kRemoteFieldCount> problems_{};
    QCheckBox* sslSwitch_ = nullptr;
    QCheckBox* isEnabled_ = nullptr;
    QPointer<ui::BarButtonItem> save_;
    QPointer<ui::BarButtonItem> cancel_;
    QPointer<fetchedServersVC> list_;
    remoteServer info_;
};

// The phone form: the type is chosen on a list presented over it.
class remoteServerVC : public remoteServerFormVC {
    Q_OBJECT
  public:
    explicit remoteServerVC(AppDelegate_Shared& hub, QWidget* parent = nullptr);
    QPushButton* typeButton() const { return typeButton_; }
    // Presents the type list.
    void showAccountTypes();

  protected:
    void addTypeControl(QGridLayout* grid, int row) override;
    void refresh() override;
    void mousePressEvent(QMouseEvent* event) override;

  private:
    QPushButton* typeButton_ = nullptr;
};

// The tablet form: its own type list beside the fields.
class remoteServeriPadVC : public remoteServerFormVC,
                           public ui::TableViewDataSource,
                           public ui::TableViewDelegate {
    Q_OBJECT
  public:
    explicit remoteServeriPadVC(AppDelegate_Shared& hub, QWidget* parent = nullptr);
    ui::TableView* typeList() const { return typeList_; }

    void viewDidLoad() override;

    int numberOfRowsInSection(ui::TableView* tableView, int section) override;
    ui::TableViewCell* cellForRowAtIndexPath(ui::TableView* tableView,
                                             ui::IndexPath indexPath) override;
    void didSelectRowAtIndexPath(ui::TableView* tableView, ui::IndexPath indexPath) override;
    bool canEditRowAtIndexPath(ui::TableView*, ui::IndexPath) override { return false; }

  protected:
    void addTypeControl(QGridLayout* grid, int row) override;

  private:
    ui::TableView* typeList_ = nullptr;
};

// The phone form's list of account types, presented over the form.
class fetchAccountType : public ui::TableViewController {
    Q_OBJECT
  public:
    explicit fetchAccountType(QWidget* parent = nullptr);
    using QWidget::setParent;
    void setParent(remoteServerVC* form) { form_ = form; }
    void setAccountType(std::int32_t type) { accountType_ = type; }

    int numberOfRowsInSection(ui::TableView* tableView, int section) override;
    ui::TableViewCell* cellForRowAtIndexPath(ui::TableView* tableView,
                                             ui::IndexPath indexPath) override;
    void didSelectRowAtIndexPath(ui::TableView* tableView, ui::IndexPath indexPath) override;
    bool canEditRowAtIndexPath(ui::TableView*, ui::IndexPath) override { return false; }

  private:
    QPointer<remoteServerVC> form_;
    std::int32_t accountType_ = 0;
};

// The collection switches and the number to fetch, each stored as it changes.
class remoteFetchControlVC : public ui::ViewController {
    Q_OBJECT
  public:
    explicit remoteFetchControlVC(QWidget* parent = nullptr);

    RemoteFetchControl& control() { return control_; }
    QCheckBox* remoteFetchEnabled() const { return enabled_; }
    QCheckBox* asyncMode() const { return asyncMode_; }
    QCheckBox* debugInfo() const { return debugInfo_; }
    QLineEdit* numberToFetch() const { return numberToFetch_; }

    void switchDidChange(QCheckBox* sender);
    // A click beside the fields ends the editing.
    void didTap();

    void viewDidLoad() override;

  protected:
    void mousePressEvent(QMouseEvent* event) override;

  private:
    RemoteFetchControl control_;
    QCheckBox* enabled_ = nullptr;
    QCheckBox* asyncMode_ = nullptr;
    QCheckBox* debugInfo_ = nullptr;
    QLineEdit* numberToFetch_ = nullptr;
};

}  // namespace zintar
