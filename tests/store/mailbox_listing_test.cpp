// The mailbox counts kept by the store, and the listing a message list reads a
// stretch at a time.
#include <gtest/gtest.h>

#include <random>

#include "store/message_rows.h"
#include "store/store.h"
#include "tests/support/test_env.h"

namespace zintar {
namespace {

class MailboxListingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto r = Store::open(data.supportDir() + "/zintar.sqlite");
        ASSERT_TRUE(r.store) << r.error;
        store = std::move(r.store);
        account = store->insertMail();
        for (int i = 0; i < 3; ++i) {
            Mailbox box = store->insertMailbox();
            box.setIndex(i);
            account.addMailboxesObject(box);
            boxes.push_back(box);
        }
    }

    Message_zintar add(const Mailbox& box, std::optional<double> date, int status = 1) {
        Message_zintar m = store->insertMessage();
        if (date) m.setDateSent(Date{*date});
        m.setStatus(status);
        m.setSubjectLine("m" + std::to_string(m.rowId()));
        m.setMailbox(box);
        return m;
    }

    // The counts as the messages themselves say.
    std::pair<std::int64_t, std::int64_t> counted(const Mailbox& box) {
        std::int64_t all = 0, unread = 0;
        for (const auto& m : box.messages()) {
            ++all;
            unread += statusCountsAsUnread(m.status()) ? 1 : 0;
        }
        return {all, unread};
    }

    std::vector<RowId> sortedIds(const Mailbox& box) {
        std::vector<RowId> ids;
        for (const auto& m : box.messagesSortedByDateSent()) ids.push_back(m.rowId());
        return ids;
    }

    test::TempDataDir data;
    std::unique_ptr<Store> store;
    Mail account;
    std::vector<Mailbox> boxes;
};

// Inserts, moves, status changes, deletes (also of a whole mailbox) and rollbacks, at
// random: the kept counts always match the messages.
TEST_F(MailboxListingTest, CountsFollowEveryChange) {
    std::mt19937 rng(3);
    std::vector<Message_zintar> all;
    const int statuses[] = {0, 1, 2, 5, 6, 7, 8};
    for (int step = 0; step < 600; ++step) {
        const int action = static_cast<int>(rng() % 10);
        if (action < 4 || all.empty()) {
            Message_zintar m = store->insertMessage();
            m.setStatus(statuses[rng() % 7]);
            if (rng() % 5) m.setMailbox(boxes[rng() % boxes.size()]);
            all.push_back(m);
        } else if (action < 6) {
            all[rng() % all.size()].setStatus(statuses[rng() % 7]);
        } else if (action < 8) {
            Message_zintar m = all[rng() % all.size()];
            m.setMailbox(rng() % 4 ? boxes[rng() % boxes.size()] : Mailbox());
        } else if (action < 9) {
            auto at = all.begin() + static_cast<std::ptrdiff_t>(rng() % all.size());
            store->deleteObject(*at);
            all.erase(at);
        } else if (rng() % 2) {
            ASSERT_TRUE(store->save());
        } else {
            store->rollback();
            all = store->fetchAllMessages();
        }
        for (const auto& box : boxes) {
            auto [messages, unread] = counted(box);
            ASSERT_EQ(box.messageCount(), messages) << "step " << step;
            ASSERT_EQ(box.unreadCount(), unread) << "step " << step;
        }
    }
    // A deleted mailbox takes its counts along; its messages count nowhere.
    Mailbox gone = boxes.back();
    account.removeMailboxesObject(gone);
    store->deleteObject(gone);
    Mailbox again = store->insertMailbox();
    EXPECT_EQ(again.messageCount(), 0);
    add(again, 1.0);
    EXPECT_EQ(again.messageCount(), 1);
    EXPECT_EQ(again.unreadCount(), 1);
}

TEST_F(MailboxListingTest, ListsInDateOrderAStretchAtATime) {
    const Mailbox& inbox = boxes[0];
    std::mt19937 rng(5);
    for (int i = 0; i < 500; ++i) {
        // Equal dates and messages without a date among them.
        std::optional<double> date;
        if (i % 50) date = 1.7e9 + static_cast<double>(rng() % 100);
        add(inbox, date);
        if (i % 3 == 0) add(boxes[1], 1.7e9 + i);
    }
    ASSERT_TRUE(store->save());
    const std::vector<RowId> want = sortedIds(inbox);

    MailboxListing listing(*store, inbox);
    EXPECT_EQ(listing.count(), want.size());
    EXPECT_EQ(listing.idsInRows(0, 20), std::vector<RowId>(want.begin(), want.begin() + 20));
    EXPECT_EQ(listing.idAtRow(499), want[499]);
    EXPECT_EQ(listing.idAtRow(500), 0);
    EXPECT_EQ(listing.allIds(), want);
    EXPECT_EQ(listing.rowOf(want[321]), std::optional<std::size_t>(321));
    EXPECT_FALSE(listing.rowOf(boxes[1].messages().front().rowId()));

    // The rows the list shows, in one read.
    auto rows = readMessageRows(*store, listing.idsInRows(10, 3), false, 10);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_TRUE(rows[1].found);
    EXPECT_EQ(rows[1].id, want[11]);
    EXPECT_EQ(rows[1].subjectLine, "m" + std::to_string(want[11]));
    EXPECT_EQ(rows[1].status, 1);
}

// Messages that come after the opening stay out until the list is built again; rows taken
// out through the listing leave it; the count follows the messages that others moved.
TEST_F(MailboxListingTest, ASnapshotOfWhatWasThere) {
    const Mailbox& inbox = boxes[0];
    for (int i = 0; i < 300; ++i) add(inbox, 1000.0 + i);
    MailboxListing listing(*store, inbox);
    ASSERT_EQ(listing.idAtRow(0), sortedIds(inbox)[0]);
    const RowId first = listing.idAtRow(0);

    add(inbox, 1.0);     // newer: not listed, although it sorts first
    add(inbox, 5000.0);  // newer, at the end
    listing.removeRow(0);
    EXPECT_EQ(listing.count(), 299u);
    EXPECT_NE(listing.idAtRow(0), first);

    // Taken out of the mailbox by another screen, beyond what was read.
    Message_zintar moved = store->object<Message_zintar>(sortedIds(inbox)[250]);
    moved.setMailbox(boxes[1]);
    const auto& ids = listing.allIds();
    EXPECT_EQ(ids.size(), 298u);
    EXPECT_EQ(listing.count(), 298u);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), moved.rowId()), 0);

    MailboxListing again(*store, inbox);
    EXPECT_EQ(again.count(), 301u);
    EXPECT_EQ(again.allIds(), sortedIds(inbox));
}

TEST_F(MailboxListingTest, NoMailboxListsNothing) {
    MailboxListing none(*store, Mailbox());
    EXPECT_EQ(none.count(), 0u);
    EXPECT_EQ(none.idAtRow(0), 0);
    EXPECT_TRUE(none.allIds().empty());
    MailboxListing empty(*store, boxes[2]);
    EXPECT_EQ(empty.count(), 0u);
    EXPECT_TRUE(empty.idsInRows(0, 20).empty());
}

}  // namespace
}  // namespace zintar
