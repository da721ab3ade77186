#pragma once
// Makes the Qt event loop the main queue. Call once, after the QApplication exists.
namespace zintar::ui {

void installQtMainQueue();

}  // namespace zintar::ui
