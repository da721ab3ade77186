// The import's book-keeping (the records of received files, at the start and the end of each
// run and at start-up, and the look-ups of duplicates) goes through indexes: however many
// messages the store holds, no run reads them all.
#include <sqlite3.h>

#include <cstring>

#include "store/store.h"
#include "tests/transfer/import_support.h"

namespace zintar::test {
namespace {

// Steps of full table scans over the messages made by the connection's statements since the
// last call.
int messageTableScans(Store& store) {
    int steps = 0;
    for (sqlite3_stmt* st = sqlite3_next_stmt(store.db().handle(), nullptr); st;
         st = sqlite3_next_stmt(store.db().handle(), st)) {
        const int n = sqlite3_stmt_status(st, SQLITE_STMTSTATUS_FULLSCAN_STEP, 1);
        const char* sql = sqlite3_sql(st);
        if (sql && (std::strstr(sql, "FROM message ") || std::strstr(sql, "FROM message\n")))
            steps += n;
    }
    return steps;
}

TEST_F(ImportTest, BookkeepingReadsNoMessageTableWhole) {
    Store& s = store();
    Mailbox inbox = box(MailboxIndex::kInbox);
    for (int i = 0; i < 3000; ++i) {
        Message_zintar m = s.insertMessage();
        m.setXID("KEPT" + std::to_string(i));
        m.setSubjectLine("kept " + std::to_string(i));
        m.setMailbox(inbox);
        // Records of received files that a stopped run left, their files gone.
        if (i % 1000 == 0) m.setSourceFile("00:KEPT" + std::to_string(i) + ".eml");
    }
    ASSERT_TRUE(hub.mocSave());
    ASSERT_EQ(s.messagesNamingASourceFile().size(), 3u);
    put("plain_crlf.eml", "NEW1.eml");
    messageTableScans(s);
    EXPECT_EQ(runImport(), 1);
    EXPECT_EQ(box(MailboxIndex::kInbox).messageCount(), 3001);
    EXPECT_TRUE(s.messagesNamingASourceFile().empty()) << "the stopped run's records are done";
    EXPECT_EQ(messageTableScans(s), 0);
}

}  // namespace
}  // namespace zintar::test
