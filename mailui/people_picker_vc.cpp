/*
 * Two table screens that lead from a list of contacts to one chosen e-mail address. The picker
 * reads and sorts the contacts once, in its constructor, and its rows index straight into that
 * list. Choosing a row pushes a second screen with its own copy of the person, and choosing an
 * address there calls the delegate. Both screens share the delegate pointer without owning it.
 * They only report to it and do not close themselves.
 */
#include "mailui/people_picker_vc.h"

#include <QString>
#include <algorithm>

#include "ui/navigation_controller.h"

namespace zintar {

namespace {
QString qs(const std::string& s) {
    return QString::fromStdString(s);
}
}  // namespace

peoplePickerVC::peoplePickerVC(PeoplePickerDelegate* delegate, QWidget* parent)
    : ui::TableViewController(ui::TableViewStyle::Plain, parent), delegate_(delegate) {
    setObjectName("peoplePickerVC");
    for (auto& person : readContactsFolder(contactsDirectory())) {
        // Dropping people without an address here is what lets the row code use emails.front() and
        // size() - 1 without a check.
        if (!person.emails.empty()) people_.push_back(std::move(person));
    }
    // Someone without a last name is sorted by display name, among the last names of the others.
    // Case is folded, so "adams" and "Adams" are equal and the first name decides.
    auto key = [](const VCardContact& c) {
        const std::string last = c.lastName.empty() ? c.displayName() : c.lastName;
        return std::make_pair(qs(last).toCaseFolded(), qs(c.firstName).toCaseFolded());
    };
    // People with equal keys stay in the order in which they were read.
    std::stable_sort(people_.begin(), people_.end(),
                     [&](const VCardContact& a, const VCardContact& b) { return key(a) < key(b); });
}

void peoplePickerVC::viewDidLoad() {
    setTitle("Contacts");
    auto* cancel = new ui::BarButtonItem(ui::BarButtonSystemItem::Cancel, this);
    connect(cancel, &ui::BarButtonItem::triggered, this, [this] {
        if (delegate_) delegate_->peoplePickerDidCancel();
    });
    setLeftBarButtonItem(cancel);
}

int peoplePickerVC::numberOfRowsInSection(ui::TableView*, int) {
    return static_cast<int>(people_.size());
}

ui::TableViewCell* peoplePickerVC::cellForRowAtIndexPath(ui::TableView* tableView,
                                                         ui::IndexPath indexPath) {
    static const QString kCellId = "Person";
    // A reused cell still shows another person, so both labels and the accessory are set again
    // below for every row.
    ui::TableViewCell* cell = tableView->dequeueReusableCellWithIdentifier(kCellId);
    if (!cell) cell = new ui::TableViewCell(ui::TableViewCellStyle::Subtitle, kCellId);
    const VCardContact& person = people_[static_cast<std::size_t>(indexPath.row)];
    cell->textLabel()->setText(qs(person.displayName()));
    // One address is shown alone; with three, the line shows the first "and 2 more".
    cell->detailTextLabel()->setText(person.emails.size() == 1
                                         ? qs(person.emails.front())
                                         : QStringLiteral("%1 and %2 more")
                                               .arg(qs(person.emails.front()))
                                               .arg(person.emails.size() - 1));
    cell->setAccessoryType(ui::TableViewCellAccessoryType::DisclosureIndicator);
    return cell;
}

QString peoplePickerVC::titleForFooterInSection(ui::TableView*, int) {
    // The footer appears only for an empty list, where it tells the user which folder to fill.
    if (!people_.empty()) return {};
    return QStringLiteral(
               "No contacts with an e-mail address. Contacts are read from the vCard "
               "files (.vcf) in %1.")
        .arg(qs(contactsDirectory()));
}

void peoplePickerVC::didSelectRowAtIndexPath(ui::TableView* tableView, ui::IndexPath indexPath) {
    tableView->deselectRowAtIndexPath(indexPath, true);
    // The row is checked before it is cast to an unsigned index, where -1 would become a huge
    // number.
    if (indexPath.row < 0 || indexPath.row >= static_cast<int>(people_.size())) return;
    // Without a navigation controller there is nowhere to push, and the click does nothing more.
    if (auto* nav = navigationController())
        nav->pushViewController(
            new personPropertiesVC(people_[static_cast<std::size_t>(indexPath.row)], delegate_),
            true);
}

// --- personPropertiesVC --------------------------------------------------------------------

personPropertiesVC::personPropertiesVC(VCardContact person, PeoplePickerDelegate* delegate,
                                       QWidget* parent)
    : ui::TableViewController(ui::TableViewStyle::Grouped, parent),
      person_(std::move(person)),
      delegate_(delegate) {
    setObjectName("personPropertiesVC");
}

void personPropertiesVC::viewDidLoad() {
    setTitle(qs(person_.displayName()));
}

int personPropertiesVC::numberOfRowsInSection(ui::TableView*, int section) {
    // Section 0 always has the two name rows, even when a name is empty; section 1 has one row for
    // each address.
    return section == 0 ? 2 : static_cast<int>(person_.emails.size());
}

QString personPropertiesVC::titleForHeaderInSection(ui::TableView*, int section) {
    return section == 0 ? QString() : QStringLiteral("E-mail");
}

ui::TableViewCell* personPropertiesVC::cellForRowAtIndexPath(ui::TableView*,
                                                             ui::IndexPath indexPath) {
    if (indexPath.section == 0) {
        auto* cell = new ui::TableViewCell(ui::TableViewCellStyle::Value2);
        const bool first = indexPath.row == 0;
        cell->textLabel()->setText(first ? "first" : "last");
        cell->detailTextLabel()->setText(qs(first ? person_.firstName : person_.lastName));
        // The name rows are for reading only, so they show no selection; didSelectRowAtIndexPath
        // ignores section 0 to match.
        cell->setSelectionStyle(ui::TableViewCellSelectionStyle::None);
        return cell;
    }
    auto* cell = new ui::TableViewCell(ui::TableViewCellStyle::Default);
    cell->textLabel()->setText(qs(person_.emails[static_cast<std::size_t>(indexPath.row)]));
    return cell;
}

void personPropertiesVC::didSelectRowAtIndexPath(ui::TableView* tableView,
                                                 ui::IndexPath indexPath) {
    tableView->deselectRowAtIndexPath(indexPath, true);
    // Only a row that stands for an address gets past this point, which keeps the index below
    // within the list.
    if (indexPath.section != 1 || indexPath.row < 0 ||
        indexPath.row >= static_cast<int>(person_.emails.size()))
        return;
    // The delegate receives references to this screen's own members. If it needs the person or the
    // address after the screen is gone, it has to copy them.
    if (delegate_)
        delegate_->peoplePickerDidSelectEmail(
            person_, person_.emails[static_cast<std::size_t>(indexPath.row)]);
}

}  // namespace zintar
