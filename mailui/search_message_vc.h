#pragma once
// Search: finds messages anywhere in the store as the user types, in the
// subject, the recipients, the sender and the body, each switched by its
// toggle on the toolbar ("✓ " before the title while it is on). The hits are
// listed oldest first, each row as a row of a message list (mailFolderCell),
// and a hit opens in the reader (with no message list behind it).
//
// A key costs what the screen shows, not what the store holds: the search finds
// the newest hits first and shows them at once, at the end of the list, where
// the list stands after each search; the older ones join above them in short
// steps between the user's work, the rows on screen staying where they are.
#include <array>
#include <memory>
#include <unordered_map>
#include <vector>

#include "mailui/message_list.h"
#include "store/app_delegate_shared.h"
#include "store/message_rows.h"
#include "platform/dispatch.h"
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
    ~searchMessageVC() override;

    QLineEdit* theSearchBar() const { return theSearchBar_; }
    ui::TableView* theTableView() const { return theTableView_; }
    ui::BarButtonItem* subjectButton() const { return buttons_[kSubject]; }
    ui::BarButtonItem* toButton() const { return buttons_[kTo]; }
    ui::BarButtonItem* fromButton() const { return buttons_[kFrom]; }
    ui::BarButtonItem* bodyButton() const { return buttons_[kBody]; }
    const std::array<bool, 4>& searchSettings() const { return searchSettings_; }
    // The hits found so far, oldest first.
    std::vector<RowId> messages() const;
    // The search is still finding older hits.
    bool searching() const { return cursor_ && !cursor_->done(); }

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
    // What one key may take before the screen shows what it found, and each later step.
    static constexpr double kKeystrokeSeconds = 0.025;
    static constexpr double kStepSeconds = 0.008;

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
    int hitCount() const { return cursor_ ? static_cast<int>(cursor_->count()) : 0; }
    // Shows the hits found so far: at the end of the list, or with the rows on screen (and
    // the keyboard's row) where they were.
    void showHits(bool atNewest, std::optional<RowId> keyboardMessage = std::nullopt);
    void searchFurther();

    AppDelegate_Shared& hub_;
    QLineEdit* theSearchBar_ = nullptr;
    ui::TableView* theTableView_ = nullptr;
    std::array<ui::BarButtonItem*, 4> buttons_{};
    std::array<bool, 4> searchSettings_{true, true, true, true};
    std::unique_ptr<SearchCursor> cursor_;
    std::unordered_map<RowId, MessageRow> rows_;
    TimerToken further_;
    int rowReads_ = 0;
};

}  // namespace zintar
