#pragma once
// The address book's people picker: the contacts of the vCard files in the
// "Contacts" folder that have an e-mail address, by last and first name. A
// click on a person shows the person's first name, last name and e-mail
// addresses; a click on an address hands it to the delegate.
#include <string>
#include <vector>

#include "store/vcard.h"
#include "ui/table_view.h"

namespace zintar {

class PeoplePickerDelegate {
  public:
    virtual ~PeoplePickerDelegate() = default;
    // An e-mail address of the person was chosen.
    virtual void peoplePickerDidSelectEmail(const VCardContact& person,
                                            const std::string& email) = 0;
    virtual void peoplePickerDidCancel() = 0;
};

class peoplePickerVC : public ui::TableViewController {
    Q_OBJECT
  public:
    // Reads the contacts folder (the delegate must outlive the picker).
    explicit peoplePickerVC(PeoplePickerDelegate* delegate, QWidget* parent = nullptr);

    const std::vector<VCardContact>& people() const { return people_; }

    void viewDidLoad() override;
    int numberOfRowsInSection(ui::TableView* tableView, int section) override;
    ui::TableViewCell* cellForRowAtIndexPath(ui::TableView* tableView,
                                             ui::IndexPath indexPath) override;
    QString titleForFooterInSection(ui::TableView* tableView, int section) override;
    void didSelectRowAtIndexPath(ui::TableView* tableView, ui::IndexPath indexPath) override;
    bool canEditRowAtIndexPath(ui::TableView*, ui::IndexPath) override { return false; }

  private:
    PeoplePickerDelegate* delegate_;
    std::vector<VCardContact> people_;
};

// One person's properties: first name, last name and the e-mail addresses to choose from.
class personPropertiesVC : public ui::TableViewController {
    Q_OBJECT
  public:
    personPropertiesVC(VCardContact person, PeoplePickerDelegate* delegate,
                       QWidget* parent = nullptr);

    void viewDidLoad() override;
    int numberOfSectionsInTableView(ui::TableView*) override { return 2; }
    int numberOfRowsInSection(ui::TableView* tableView, int section) override;
    QString titleForHeaderInSection(ui::TableView* tableView, int section) override;
    ui::TableViewCell* cellForRowAtIndexPath(ui::TableView* tableView,
                                             ui::IndexPath indexPath) override;
    void didSelectRowAtIndexPath(ui::TableView* tableView, ui::IndexPath indexPath) override;
    bool canEditRowAtIndexPath(ui::TableView*, ui::IndexPath) override { return false; }

  private:
    VCardContact person_;
    PeoplePickerDelegate* delegate_;
};

}  // namespace zintar
