#pragma once
// Search: finds messages anywhere in the store as the user types, in the
// subject, the recipients, the sender and the bodies, each switched by its
// toggle on the toolbar ("✓ " before the title while it is on). The hits are
// listed oldest first, each row as a row of a message list (mailFolderCell),
// and a hit opens in the reader (with no message list behind it).
#include <array>
#include <memory>
#include <unordered_map>
#include <vector>

#include "mailui/message_list.h"
#include "store/app_delegate_shared.h"
#include "store/message_rows.h"
#include "store/search_index.h"
#include "ui/table_view.h"

class QLineEdit;

namespace zintar {

class searchMessageVC : public ui::ViewController,
                        public ui::TableViewDataSource,
                        public ui::TableViewDelegate {
    Q_OBJECT
  public:
    // The switches by index (each toggle's tag).
    enum Switch { kSubject = 0, kTo = 1, kFrom = 2, kBody = 3 };

    explicit searchMessageVC(AppDelegate_Shared& hub, QWidget* parent = nullptr);

    QLineEdit* theSearchBar() const { return theSearchBar_; }
    ui::TableView* theTableView() const { return theTableView_; }
    ui::BarButtonItem* subjectButton() const { return buttons_[kSubject]; }
    ui::BarButtonItem* toButton() const { return buttons_[kTo]; }
    ui::BarButtonItem* fromButton() const { return buttons_[kFrom]; }
    ui::BarButtonItem* bodyButton() const { return buttons_[kBody]; }
    const std::array<bool, 4>& searchSettings() const { return searchSettings_; }
    // The hits, oldest first.
    const std::vector<RowId>& messages() const { return messages_; }

    // Flips the switch of the button's tag and searches again with the bar's text.
    void toggleButton(ui::BarButtonItem* button);
    // Searches and shows the hits; an empty text keeps the hits shown.
    void doSearch(const QString& text);

    // What a row shows; its message's fields are read for a screenful of rows at once.
    MessageList::Cell contentForRow(int row);
    // Queries made for rows since the last search.
    int rowReads() const { return rowReads_; }
    static constexpr int kRowsPerRead = 40;
    static constexpr double kRowHeight = 88;

    void viewDidLoad() override;

    int numberOfRowsInSection(ui::TableView* tableView, int section) override;
    ui::TableViewCell* cellForRowAtIndexPath(ui::TableView* tableView,
                                             ui::IndexPath indexPath) override;
    double heightForRowAtIndexPath(ui::TableView*, ui::IndexPath) override { return kRowHeight; }
    void didSelectRowAtIndexPath(ui::TableView* tableView, ui::IndexPath indexPath) override;
    bool canEditRowAtIndexPath(ui::TableView*, ui::IndexPath) override { return false; }
    ui::TableViewCellEditingStyle editingStyleForRowAtIndexPath(ui::TableView*,
                                                                ui::IndexPath) override {
        return ui::TableViewCellEditingStyle::None;
    }

  private:
    void readRowsAround(int row);

    AppDelegate_Shared& hub_;
    QLineEdit* theSearchBar_ = nullptr;
    ui::TableView* theTableView_ = nullptr;
    std::array<ui::BarButtonItem*, 4> buttons_{};
    std::array<bool, 4> searchSettings_{true, true, true, true};
    std::vector<RowId> messages_;
    std::unordered_map<int, MessageRow> rows_;
    std::unique_ptr<MessageSearch> search_;
    int rowReads_ = 0;
};

}  // namespace zintar
