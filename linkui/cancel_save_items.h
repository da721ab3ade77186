#pragma once
// The connection screens' navigation items: Cancel at the left, Save at the right.
#include <functional>

#include "ui/view_controller.h"

namespace zintar {

// Puts the two items on the screen's navigation item and returns the Save item.
inline ui::BarButtonItem* addCancelAndSaveItems(ui::ViewController* vc,
                                                std::function<void()> cancel,
                                                std::function<void()> save) {
    auto* cancelItem = new ui::BarButtonItem(ui::BarButtonSystemItem::Cancel, vc);
    QObject::connect(cancelItem, &ui::BarButtonItem::triggered, vc, std::move(cancel));
    vc->setLeftBarButtonItem(cancelItem);
    auto* saveItem = new ui::BarButtonItem(ui::BarButtonSystemItem::Save, vc);
    QObject::connect(saveItem, &ui::BarButtonItem::triggered, vc, std::move(save));
    vc->setRightBarButtonItem(saveItem);
    return saveItem;
}

}  // namespace zintar
