// The import on a disk that fills up: no message is filed without its
// attachments, no received file is removed unfiled, the user is told, and once
// there is room again the next import files everything once.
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

    static std::string attachmentOf(int i) {
        return std::string(150000 + 97 * i, static_cast<char>('a' + i % 26));
    }
    static std::string mail(int i) {
        const std::string n = std::to_string(i);
        return "X-QZM-ID: F" + n + "\r\nFrom: a@example.org\r\nSubject: f" + n +
               "\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
               "Content-Type: text/plain\r\n\r\nthe log of leg " +
               n +
               "\r\n--b\r\nContent-Type: application/octet-stream; name=\"leg.bin\"\r\n"
               "Content-Disposition: attachment; filename=\"leg.bin\"\r\n\r\n" +
               attachmentOf(i) + "\r\n--b--\r\n";
    }

    ImportReport importAndReport() {
        std::optional<ImportReport> report;
        importReceivedMail(hub, [&](const ImportReport& r) { report = r; });
        EXPECT_TRUE(runMainLoopUntil([&] { return report.has_value(); }, 60));
        return report.value_or(ImportReport{});
    }

    // Every filed message has its attachment whole; every other file is still waiting.
    void expectNothingLost(int total) {
        std::map<std::string, int> filed;
        for (const auto& m : box(MailboxIndex::kInbox).messages()) {
            ++filed[m.XID()];
            const int i = std::stoi(m.XID().substr(1));
            attachmentFolder folder = m.theAttachmentFolder();
            ASSERT_TRUE(folder) << m.subjectLine() << " was filed without its folder";
            ASSERT_EQ(folder.attachments().size(), 1u) << m.subjectLine();
            std::string bytes;
            ASSERT_TRUE(paths::readFile(folder.filePath() + "/leg.bin", bytes));
            EXPECT_EQ(bytes, attachmentOf(i)) << m.subjectLine();
        }
        std::vector<std::string> waiting = inboundMailFiles();
        for (int i = 0; i < total; ++i) {
            const std::string xid = "F" + std::to_string(i);
            const bool waits =
                std::find(waiting.begin(), waiting.end(), xid + ".eml") != waiting.end();
            EXPECT_EQ(filed[xid] + (waits ? 1 : 0), 1) << xid << " filed or waiting, once";
        }
    }

    test::SmallDisk disk;
};

TEST_F(ImportFullDiskTest, NothingIsFiledWithoutItsFilesAndAllIsFiledOnceThereIsRoom) {
    // Small groups: the store is saved between attachments, as in a long import.
    struct SmallGroups {
        SmallGroups() { setImportGroupLimits({3, 8u << 20, 60}); }
        ~SmallGroups() { setImportGroupLimits({}); }
    } smallGroups;
    constexpr int kMails = 12;  // about 1.8 megabytes of attachments
    // From no room for anything to room for about half of them.
    for (std::size_t leftFree : {0u, 100u << 10, 300u << 10, 1000u << 10}) {
        SCOPED_TRACE(::testing::Message() << leftFree << " bytes left free");
        disk.freeAll();
        for (int i = 0; i < kMails; ++i)
            putBytes("F" + std::to_string(i) + ".eml", mail(i));
        ASSERT_TRUE(disk.leaveFree(leftFree));
        const ImportReport full = importAndReport();
        expectNothingLost(kMails);
        EXPECT_EQ(full.failed, 0);
        EXPECT_EQ(full.imported + full.notFiled, kMails);
        ASSERT_GT(full.notFiled, 0);
        EXPECT_TRUE(full.diskFull);
        auto line = notFiledMailLine(full);
        ASSERT_TRUE(line);
        EXPECT_NE(line->find("the disk is full"), std::string::npos) << *line;
        EXPECT_FALSE(fs::exists(support() + "/inbound/failed"));

        disk.freeAll();
        const ImportReport freed = importAndReport();
        EXPECT_EQ(freed.notFiled, 0);
        EXPECT_FALSE(notFiledMailLine(freed));
        expectNothingLost(kMails);
        EXPECT_TRUE(inboundMailFiles().empty());
        EXPECT_EQ(box(MailboxIndex::kInbox).messageCount(), kMails);
        EXPECT_TRUE(store().unfinishedFolders().empty());

        // Empty again for the next level.
        for (const auto& m : box(MailboxIndex::kInbox).messages()) {
            m.deleteAttachmentFiles(store());
            store().deleteObject(m);
        }
        ASSERT_TRUE(hub.mocSave());
    }
}

}  // namespace
}  // namespace zintar
