// The import on a disk that fills up: no message is filed without its
// attachments, no received file is removed unfiled, the user is told, and once
// there is room again the next import files everything once.
#include <algorithm>
#include <filesystem>
#include <map>

#include "platform/paths.h"
#include "tests/support/small_disk.h"
#include "tests/transfer/import_support.h"
#include "transfer/eml_converter.h"

namespace fs = std::filesystem;

namespace zintar {
namespace {

class ImportFullDiskTest : public test::ImportTest {
  protected:
    // The whole data folder (store, inbound, attachment folders) lies on the small disk.
    ImportFullDiskTest() : disk(data.path(), 32u << 20) {}
    void SetUp() override {
        if (!disk.mounted()) GTEST_SKIP() << disk.whyNot();
        ImportTest::SetUp();
    }

    // Mail i with an attachment of `size` bytes (none for 0).
    static std::string attachmentOf(int i, std::size_t size) {
        return std::string(size, static_cast<char>('a' + i % 26));
    }
    static std::string mail(int i, std::size_t size) {
        const std::string n = std::to_string(i);
        std::string head = "X-QZM-ID: F" + n + "\r\nFrom: a@example.org\r\nSubject: f" + n + "\r\n";
        if (size == 0) return head + "\r\nthe log of leg " + n + "\r\n";
        return head +
               "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
               "Content-Type: text/plain\r\n\r\nthe log of leg " +
               n +
               "\r\n--b\r\nContent-Type: application/octet-stream; name=\"leg.bin\"\r\n"
               "Content-Disposition: attachment; filename=\"leg.bin\"\r\n\r\n" +
               attachmentOf(i, size) + "\r\n--b--\r\n";
    }

    ImportReport importAndReport() {
        std::optional<ImportReport> report;
        importReceivedMail(hub, [&](const ImportReport& r) { report = r; });
        EXPECT_TRUE(runMainLoopUntil([&] { return report.has_value(); }, 60));
        return report.value_or(ImportReport{});
    }

    // Every filed message has its attachment whole; every other file is still waiting.
    void expectNothingLost(const std::vector<std::size_t>& sizes) {
        std::map<std::string, int> filed;
        for (const auto& m : box(MailboxIndex::kInbox).messages()) {
            ++filed[m.XID()];
            const int i = std::stoi(m.XID().substr(1));
            attachmentFolder folder = m.theAttachmentFolder();
            if (sizes[i] == 0) continue;
            ASSERT_TRUE(folder) << m.subjectLine() << " was filed without its folder";
            ASSERT_EQ(folder.attachments().size(), 1u) << m.subjectLine();
            std::string bytes;
            ASSERT_TRUE(paths::readFile(folder.filePath() + "/leg.bin", bytes));
            EXPECT_EQ(bytes, attachmentOf(i, sizes[i])) << m.subjectLine();
        }
        std::vector<std::string> waiting = inboundMailFiles();
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const std::string xid = "F" + std::to_string(i);
            const bool waits =
                std::find(waiting.begin(), waiting.end(), xid + ".eml") != waiting.end();
            EXPECT_EQ(filed[xid] + (waits ? 1 : 0), 1) << xid << " filed or waiting, once";
        }
    }

    test::SmallDisk disk;
};

TEST_F(ImportFullDiskTest, NothingIsFiledWithoutItsFilesAndAllIsFiledOnceThereIsRoom) {
    constexpr std::size_t kKB = 1024;
    struct Case {
        std::size_t leftFree;
        std::vector<std::size_t> attachments;  // of the mails, in the order they are imported
        int notFiled;
    } cases[] = {
        {0, {0, 50 * kKB, 0}, 3},                      // not even the store can be written
        {400 * kKB, {1024 * kKB, 0, 50 * kKB}, 1},     // one attachment does not fit
        {2560 * kKB, {1024 * kKB, 1024 * kKB, 3072 * kKB}, 1},  // the third does not
    };
    // A filed message's received file is removed, which gives its space back: whether the
    // import files these a group at a time or one by one (its groups follow the clock), the
    // attachment that does not fit is one that fits in no case.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.leftFree << " bytes left free");
        disk.freeAll();
        for (std::size_t i = 0; i < c.attachments.size(); ++i)
            putBytes("F" + std::to_string(i) + ".eml", mail(static_cast<int>(i), c.attachments[i]));
        ASSERT_TRUE(disk.leaveFree(c.leftFree));
        const ImportReport full = importAndReport();
        expectNothingLost(c.attachments);
        EXPECT_EQ(full.failed, 0);
        EXPECT_EQ(full.notFiled, c.notFiled);
        EXPECT_EQ(full.imported + full.notFiled, static_cast<int>(c.attachments.size()));
        EXPECT_TRUE(full.diskFull);
        auto line = notFiledMailLine(full);
        ASSERT_TRUE(line);
        EXPECT_NE(line->find("the disk is full"), std::string::npos) << *line;
        EXPECT_FALSE(fs::exists(support() + "/inbound/failed"));

        disk.freeAll();
        const ImportReport freed = importAndReport();
        EXPECT_EQ(freed.notFiled, 0);
        EXPECT_FALSE(notFiledMailLine(freed));
        expectNothingLost(c.attachments);
        EXPECT_TRUE(inboundMailFiles().empty());
        EXPECT_EQ(box(MailboxIndex::kInbox).messageCount(),
                  static_cast<int>(c.attachments.size()));
        EXPECT_TRUE(store().unfinishedFolders().empty());

        // Empty again for the next case. The folders go on another thread after the save:
        // the next case measures the free space only once they are gone.
        std::vector<std::string> folders;
        for (const auto& m : box(MailboxIndex::kInbox).messages()) {
            if (attachmentFolder f = m.theAttachmentFolder()) folders.push_back(f.filePath());
            m.deleteAttachmentFiles(store());
            store().deleteObject(m);
        }
        ASSERT_TRUE(hub.mocSave());
        ASSERT_TRUE(runMainLoopUntil(
            [&] {
                return std::none_of(folders.begin(), folders.end(),
                                    [](const std::string& f) { return fs::exists(f); });
            },
            60));
    }
}

}  // namespace
}  // namespace zintar
