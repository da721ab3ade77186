/*
 * Connects a one-column table, used as a picker, to a SizeLimit that holds the choice and does the
 * storing. Loading the view reads the stored limit, and a tap changes only the SizeLimit and the
 * checkmark. Storing happens on Done or when the page disappears, and SizeLimit reports back
 * through two callbacks set in the constructor. The outbound and inbound classes differ only in
 * the kind they pass on.
 */
#include "settings/size_limit_vc.h"

#include <QResizeEvent>

#include "ui/alert_view.h"
#include "ui/idiom.h"

namespace zintar {

sizeLimitVC::sizeLimitVC(AppDelegate_Shared& hub, SizeLimitKind kind, QWidget* parent)
    : accountOptionPage(parent), limit_(hub, kind) {
    const bool outbound = kind == SizeLimitKind::Outbound;
    setObjectName(outbound ? "outboundSizeVC" : "inboundSizeVC");
    setTitle(outbound ? "Outbound Size" : "Inbound Size");
    limit_.setUpdateTable([this] { updateConfigTable(); });
    // Runs before anything is stored, so storedValue() still gives the old limit for the message.
    // Capturing this is sound because limit_ is a member and goes away with the page.
    limit_.setRequestFailed([this] {
        auto* alert = new ui::AlertView(
            "Can't send",
            QString("The new incoming size limit could not be written for the next session. "
                    "The limit stays at %1 kB.")
                .arg(limit_.storedValue()),
            "Ok", {});
        alert->show();
    });
}

void sizeLimitVC::viewDidLoad() {
    setContentSizeForViewInPopover(QSize(300, 400));
    pickerView_ = new ui::TableView(ui::TableViewStyle::Plain, this);
    pickerView_->setObjectName("pickerView");
    pickerView_->setGeometry(rect());

    done_ = new ui::BarButtonItem(ui::BarButtonSystemItem::Done, this);
    connect(done_, &ui::BarButtonItem::triggered, this, &sizeLimitVC::done);
    setRightBarButtonItem(done_);
    // A tablet's bar keeps its back control in place of Cancel.
    if (!ui::isPad()) {
        cancel_ = new ui::BarButtonItem(ui::BarButtonSystemItem::Cancel, this);
        connect(cancel_, &ui::BarButtonItem::triggered, this, &sizeLimitVC::cancel);
        setLeftBarButtonItem(cancel_);
    }

    // Load before the table is filled, since the cells compare their row with selectedRow(). A
    // stored 150 opens on row 6, its own row; 120, which is not in the list, opens on row 5 (100
    // kBytes) but stays 120 until a row is tapped.
    const int row = limit_.load();
    pickerView_->setDataSource(this);
    pickerView_->setDelegate(this);
    pickerView_->reloadData();
    pickerView_->scrollToRowAtIndexPath({0, row}, ui::TableViewScrollPosition::Middle, false);
}

void sizeLimitVC::resizeEvent(QResizeEvent* event) {
    ui::ViewController::resizeEvent(event);
    // A resize can arrive before viewDidLoad() has created the picker.
    if (pickerView_) pickerView_->setGeometry(rect());
}

int sizeLimitVC::numberOfRowsInSection(ui::TableView*, int) {
    return SizeLimit::kRowCount;
}

ui::TableViewCell* sizeLimitVC::cellForRowAtIndexPath(ui::TableView* tableView, ui::IndexPath ip) {
    ui::TableViewCell* cell = tableView->dequeueReusableCellWithIdentifier("Size");
    if (!cell) cell = new ui::TableViewCell(ui::TableViewCellStyle::Default, "Size");
    cell->textLabel()->setText(QString::fromStdString(SizeLimit::titleForRow(ip.row)));
    cell->setAccessoryType(ip.row == limit_.selectedRow()
                               ? ui::TableViewCellAccessoryType::Checkmark
                               : ui::TableViewCellAccessoryType::None);
    return cell;
}

void sizeLimitVC::didSelectRowAtIndexPath(ui::TableView* tableView, ui::IndexPath ip) {
    limit_.didSelectRow(ip.row);
    // Redraws all rows, so the checkmark leaves the old row as well as appearing on the new one.
    tableView->reloadData();
}

void sizeLimitVC::done() {
    // Not told to the service: the page stays, with the choice, for another try.
    if (limit_.done()) closeStep();
}

void sizeLimitVC::cancel() {
    closeStep();
}

void sizeLimitVC::popoverWillClose(ui::PopoverController* popover) {
    // The outbound page ignores the closing; the inbound one refreshes the account form and then
    // detaches itself as the popover's delegate.
    if (limit_.kind() != SizeLimitKind::Inbound) return;
    updateConfigTable();
    popover->setDelegate(nullptr);
}

void sizeLimitVC::viewDidDisappear(bool) {
    // After a successful Done the value equals the stored one, so nothing is stored or sent twice.
    // After a failed Done they still differ, and leaving the page tries the request once more.
    limit_.viewDidDisappear();
}

outboundSizeVC::outboundSizeVC(AppDelegate_Shared& hub, QWidget* parent)
    : sizeLimitVC(hub, SizeLimitKind::Outbound, parent) {}

inboundSizeVC::inboundSizeVC(AppDelegate_Shared& hub, QWidget* parent)
    : sizeLimitVC(hub, SizeLimitKind::Inbound, parent) {}

}  // namespace zintar
