// What a message list's rows show, read for many messages at once.
#include "store/message_rows.h"

#include <gtest/gtest.h>

#include "store/app_delegate_shared.h"
#include "store/store.h"
#include "tests/support/test_env.h"

namespace zintar {
namespace {

// Writes messages with their senders and recipients into the hub's store, then asks for their rows
// by id and compares what comes back. The helpers fill the store, mocSave saves it, and
// readMessageRows gets the ids, whether recipients are wanted, and the length of the body's start.
// data is declared before hub, so it is built first and destroyed last.
class MessageRowsTest : public ::testing::Test {
  protected:
    Store& store() { return *hub.managedObjectContext(); }
    Message_zintar message(const std::string& subject, int status, double date) {
        Message_zintar m = store().insertMessage();
        m.setSubjectLine(subject);
        m.setStatus(status);
        m.setDateSent(Date{date});
        return m;
    }
    void to(const Message_zintar& m, const std::string& name, const std::string& address) {
        addressee a = store().insertAddressee();
        a.setName(name);
        a.setEmailAddress(address);
        m.addAddressesObject(a);
    }
    test::TempDataDir data;
    AppDelegate_Shared hub;
};

TEST_F(MessageRowsTest, RowsComeInTheOrderAskedWithSenderRecipientsAndTheBodysStart) {
    Message_zintar plain = message("Plain", 1, 100);
    plain.setMessageBody("\xc3\xa9t\xc3\xa9 \xe2\x98\x83 and more text after the snowman");
    fromAddress first = store().insertFromAddress();
    first.setName("Ann");
    first.setEmailAddress("ann@example.org");
    plain.setFromAddressee(first);
    to(plain, "Bob", "bob@example.org");
    to(plain, "", "carol@example.org");

    Message_zintar bare = message("", 8, 50);  // no sender, no recipients, no body
    // message() always sets a date, so it is cleared again here to get a row without one.
    bare.setDateSent(std::nullopt);
    ASSERT_TRUE(hub.mocSave());

    // The middle id belongs to no message: its row must hold its place, or the plain message would
    // slip to index 1.
    const std::vector<RowId> ids{bare.rowId(), 987654, plain.rowId()};
    // The limit of 6 covers é, t, é, a space, the snowman and a space, which take 10 bytes in
    // UTF-8.
    const auto rows = readMessageRows(store(), ids, true, 6);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].id, bare.rowId());
    EXPECT_TRUE(rows[0].found);
    EXPECT_EQ(rows[0].status, 8);
    EXPECT_FALSE(rows[0].dateSent);
    EXPECT_FALSE(rows[0].hasSender);
    EXPECT_TRUE(rows[0].recipients.empty());

    EXPECT_FALSE(rows[1].found);  // gone from the store

    const MessageRow& p = rows[2];
    EXPECT_TRUE(p.found);
    EXPECT_EQ(p.subjectLine, "Plain");
    ASSERT_TRUE(p.dateSent);
    EXPECT_EQ(p.dateSent->secondsSince1970, 100);
    // Characters, not bytes: a letter outside ASCII is never cut in half.
    EXPECT_EQ(p.bodyStart, "\xc3\xa9t\xc3\xa9 \xe2\x98\x83 ");
    EXPECT_TRUE(p.hasSender);
    EXPECT_EQ(p.senderName, "Ann");
    EXPECT_EQ(p.senderEmailAddress, "ann@example.org");
    // Recipients come in the order they were added, and an empty name stays empty instead of being
    // filled from the address.
    const std::vector<std::pair<std::string, std::string>> expected{{"Bob", "bob@example.org"},
                                                                    {"", "carol@example.org"}};
    EXPECT_EQ(p.recipients, expected);

    // Recipients only when asked for.
    EXPECT_TRUE(readMessageRows(store(), {plain.rowId()}, false, 10)[0].recipients.empty());
    EXPECT_TRUE(readMessageRows(store(), {}, true, 10).empty());
}

}  // namespace
}  // namespace zintar
