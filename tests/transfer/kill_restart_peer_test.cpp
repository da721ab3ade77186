// The program killed (SIGKILL) at random points while it builds the outbound
// batch, imports received mail, or runs a whole session against the mail
// service, then started again: afterwards the store is whole, no mail is lost,
// none is doubled, none travels in two batches, and no temporary file is left.
// The program is the engine without its screens (tests/support/kill_child),
// started as a process of its own; the kill points come from a fixed seed.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "peers/batch_decoder.h"
#include "peers/mail_service.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"
#include "store/app_delegate_shared.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "tests/support/test_env.h"
#include "transfer/outbound_files.h"

// Starts a child process on a prepared data folder, kills it after a random delay, starts it again
// to its end, and then compares the store, the folders and the service's records with the mail
// that was put in. Each test hands one Work value to killAtRandomPoints, which first times an
// undisturbed run and draws the delays from that time. Parent and child share no memory: settings,
// store and mail files must be on disk before the child starts. For a session the mail service
// belongs to the parent, so its records outlive the kill.
extern char** environ;

namespace fs = std::filesystem;

namespace zintar::test {
namespace {

// The seed fixes the sequence of draws, not the delays in seconds, since each draw is scaled by
// the measured run: a draw at a quarter gives 0.5 s when the run takes 2 s, and 1 s when it takes
// 4 s.
constexpr unsigned kSeed = 20241118;
constexpr int kKills = 20;
// Used on both sides: the service's account is set up with it and the child gets it as its last
// argument.
constexpr const char* kPassword = "secret";

using Clock = std::chrono::steady_clock;

// --- The child process -----------------------------------------------------------------

class Child {
  public:
    // posix_spawn takes mutable char pointers and uses argv[0] as a path, without searching PATH.
    // The pointers lead into the strings of "all", so that vector must be complete before they are
    // taken; growing it later could move the strings.
    explicit Child(const std::vector<std::string>& args) {
        std::vector<char*> argv;
        std::vector<std::string> all = {ZINTAR_KILL_CHILD};
        all.insert(all.end(), args.begin(), args.end());
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
        // A pidfd becomes readable when the process ends. That lets waitForEnd use poll with a
        // time limit, which waitpid does not offer.
        if (pid_ > 0) fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    }
    // A test that leaves early must not leave a process working in its folder. The reaped_ check
    // matters because a pid may belong to another process once it has been waited for.
    ~Child() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            reap();
        }
        if (fd_ >= 0) ::close(fd_);
    }
    // Both are needed: poll ignores a negative descriptor, so without a pidfd a wait would just
    // run out its time and look like a child still at work.
    bool started() const { return pid_ > 0 && fd_ >= 0; }

    // Waits until the child ends by itself or `seconds` pass; true when it ended.
    bool waitForEnd(double seconds) {
        pollfd p{fd_, POLLIN, 0};
        int rc;
        do {
            // The time is cut to whole milliseconds, so a delay of 0.0004 s becomes 0 and poll
            // returns at once.
            rc = ::poll(&p, 1, static_cast<int>(seconds * 1000));
        } while (rc < 0 && errno == EINTR);
        // Zero means the time ran out, a negative value that poll failed. In both cases the child
        // stays unreaped, for killNow or the destructor to deal with.
        if (rc <= 0) return false;
        reap();
        return true;
    }
    // The kill, wherever the child is.
    void killNow() {
        if (reaped_) return;
        ::kill(pid_, SIGKILL);
        // Waiting here makes sure the process is gone, and with it its open files and locks,
        // before the next child starts on the same folder.
        reap();
    }
    // False for a child that was killed by a signal, and also before it has been reaped, when
    // status_ still holds its initial 0.
    bool exitedWithZero() const {
        return reaped_ && WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
    }
    int status() const { return status_; }

  private:
    // Blocks until the child has ended, so call it only after the pidfd reported the end or after
    // a SIGKILL. A signal that interrupts waitpid just repeats the call.
    void reap() {
        while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }
    pid_t pid_ = -1;
    int fd_ = -1;
    int status_ = 0;
    bool reaped_ = false;
};

// --- The scenarios ----------------------------------------------------------------------

enum class Work { Build, Import, Session };

// The word is the child's first argument, so it has to match what the child program accepts.
// Session is the default branch.
const char* modeOf(Work w) {
    switch (w) {
        case Work::Build:
            return "build";
        case Work::Import:
            return "import";
        default:
            return "session";
    }
}

// Takes the text after the first "Subject: " (9 characters) up to the carriage return: "Subject:
// out3\r\n" gives "out3". A mail without a subject counts as "?", which no expected map contains,
// so it shows up as a difference.
std::string subjectOf(const std::string& mail) {
    auto pos = mail.find("Subject: ");
    if (pos == std::string::npos) return "?";
    pos += 9;
    return mail.substr(pos, mail.find('\r', pos) - pos);
}

std::vector<std::string> mailFilesIn(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code a folder that does not exist gives an empty list instead of an
    // exception. A name counts when it has ".eml" anywhere in it, so one with a further ending is
    // found too.
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        std::string name = e.path().filename().string();
        if (name.find(".eml") != std::string::npos) out.push_back(name);
    }
    return out;
}

// Temporary names of the program (what a kill may leave): ".zpart-", ".zsplit-",
// ".<name>.tmp-".
bool isTemporaryName(const std::string& name) {
    // rfind with position 0 tests the start of the name only. The third form needs both the
    // leading dot and ".tmp-": ".a.tmp-1" matches, "a.tmp-1" does not.
    return name.rfind(".zpart-", 0) == 0 || name.rfind(".zsplit-", 0) == 0 ||
           (name.size() > 1 && name[0] == '.' && name.find(".tmp-") != std::string::npos);
}

class KillRestartTest : public ::testing::Test {
  protected:
    // Paths are relative to the support folder and begin with a slash, as they are appended to it
    // directly. checkImport compares the bytes and takes the parent folders out of its list of
    // message folders.
    inline static const std::vector<std::pair<std::string, std::string>> kNotTheImports = {
        {"/Contacts/ann.vcf", "BEGIN:VCARD\r\nFN:Ann\r\nEND:VCARD\r\n"},
        {"/maps-of-another-program/route.gpx", "<gpx/>"},
    };
    static constexpr int kOutgoing = 10;
    static constexpr int kIncoming = 10;

    void TearDown() override {
        service.reset();
        data.reset();
    }

    // A fresh data folder with the account, its mailboxes and the settings the child reads,
    // and the work of the scenario waiting. The parent's store is closed again at the end.
    void prepare(Work work) {
        service.reset();
        // The old folder is destroyed before the new one is made. Assigning alone would do it the
        // other way round, and two would exist for a moment.
        data.reset();
        data = std::make_unique<TempDataDir>();
        auto& d = UserDefaults::standard();
        d.setString("domain", "example.net");
        d.setInteger("outboundSizeLimit", 1000);
        d.setInteger("inboundSizeLimit", 500);
        d.setObject("connectionSettings",
                    Value(Dict{{"name", Value("network")},
                               {"settings", Value(Dict{{"index", Value(0)},
                                                       {"ipproto", Value("network")},
                                                       {"ipxferto", Value(20)},
                                                       {"ipconto", Value(20)}})}}));
        if (work == Work::Session) {
            peers::MailServiceConfig cfg;
            cfg.domain = "example.net";
            cfg.accounts = {{"jroe", kPassword}};
            service = std::make_unique<peers::MailService>(cfg);
            std::string error;
            ASSERT_TRUE(service->start(&error)) << error;
            // This must come after start(), because the port is asked from the running service.
            d.setObject("serverSettings",
                        Value(Dict{{"name", Value("test")},
                                   {"ipaddress", Value("127.0.0.1")},
                                   {"port", Value(std::to_string(service->port()))}}));
            for (int i = 0; i < kIncoming; ++i) {
                service->queueMail("jroe",
                                   "From: Bob <bob@example.org>\r\nTo: jroe@example.net\r\n"
                                   "Subject: in" +
                                       std::to_string(i) + "\r\n\r\n" +
                                       std::string(200 + 300 * i, 'x') + "\r\n");
            }
        }
        // The child is a process of its own and can only read settings that have left this one's
        // memory.
        d.synchronize();

        AppDelegate_Shared hub;
        hub.setTheDomain("example.net");
        Store& s = *hub.managedObjectContext();
        Mail account = s.insertMail();
        account.setName("Jane Roe");
        zintarServer server = s.insertZintarServer();
        server.setAccountName("jroe");
        account.setZintarAccount(server);
        for (std::size_t i = 0; i < fixedMailboxNames().size(); ++i) {
            Mailbox box = s.insertMailbox();
            box.setName(fixedMailboxNames()[i]);
            box.setIndex(static_cast<std::int64_t>(i));
            account.addMailboxesObject(box);
        }
        ASSERT_TRUE(hub.mocSave());
        hub.mailAccount();
        if (work == Work::Import) {
            // Folders that are no message's: the address book, another program's.
            for (const auto& [file, bytes] : kNotTheImports) {
                const std::string path = hub.applicationSupportDirectory() + file;
                fs::create_directories(fs::path(path).parent_path());
                writeFileOrDie(path, bytes);
            }
            const std::string inbound = hub.applicationSupportDirectory() + "/inbound/";
            // The two remainders give every combination: I0 has an identifier and a file, I1
            // neither, I2 only the identifier, I3 only the file. Files come with 0, 3, 6 and 9,
            // the four that checkImport counts at its end.
            for (int i = 0; i < kIncoming; ++i) {
                // Half with the service's identifier, half without (nothing else tells those
                // apart), every third with a file.
                std::string mail = i % 2 ? "" : "X-QZM-ID: I" + std::to_string(i) + "\r\n";
                mail += "From: Bob <bob@example.org>\r\nSubject: in" + std::to_string(i) + "\r\n";
                if (i % 3 == 0) {
                    mail +=
                        "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
                        "Content-Type: text/plain\r\n\r\nsee the file\r\n--b\r\n"
                        "Content-Type: application/octet-stream; name=\"data.bin\"\r\n"
                        "Content-Disposition: attachment; filename=\"data.bin\"\r\n\r\n" +
                        std::string(20000, 'd') + "\r\n--b--\r\n";
                } else {
                    mail += "\r\n" + std::string(2000, 't') + "\r\n";
                }
                writeFileOrDie(inbound + "I" + std::to_string(i) + ".eml", mail);
            }
        } else {
            // Build and Session both start from the same full Outbox; the session has the
            // service's queued mail on top.
            Mailbox outbox = hub.fetchMailboxAtIndex(MailboxIndex::kOutbox);
            for (int i = 0; i < kOutgoing; ++i) {
                Message_zintar m = s.insertMessage();
                m.setSubjectLine("out" + std::to_string(i));
                // Bodies grow from 501 to 4101 bytes, so the messages differ in size as well as in
                // subject.
                m.setMessageBody(std::string(500 + 400 * i, 'b') + "\n");
                m.setDateSent(Date{1700000000.0 + i});
                m.setDateReceived(Date{1700000000.0 + i});
                m.setStatus(MessageStatus::kOutbox);
                addressee a = s.insertAddressee();
                a.setEmailAddress("friend@example.org");
                m.addAddressesObject(a);
                m.setMailbox(outbox);
            }
            ASSERT_TRUE(hub.mocSave());
            // The control message is the eleventh item to travel. expectedOutgoing lists it under
            // the subject "sync" beside the ten messages.
            ASSERT_TRUE(hub.sendControlMessage("sync", "sync", "sync"));
        }
    }

    std::vector<std::string> args(Work work) {
        std::vector<std::string> a = {modeOf(work), data->path()};
        if (work == Work::Session) a.push_back(kPassword);
        return a;
    }

    // Runs the child to its end; the seconds it took.
    double runToEnd(Work work) {
        auto start = Clock::now();
        Child child(args(work));
        EXPECT_TRUE(child.started());
        EXPECT_TRUE(child.waitForEnd(240)) << "the child did not end";
        EXPECT_TRUE(child.exitedWithZero()) << "status " << child.status();
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

    // Starts the child and kills it `delay` seconds later, unless it ended before.
    void runAndKill(Work work, double delay) {
        Child child(args(work));
        ASSERT_TRUE(child.started());
        // A child that finished before the delay is left as it is; the following start then has to
        // cope with work already done, without doubling it.
        if (!child.waitForEnd(delay)) child.killNow();
    }

    // Kills the work at twenty random points, each time in a fresh folder, starts the
    // program again and checks what it left.
    void killAtRandomPoints(Work work) {
        prepare(work);
        const double whole = runToEnd(work);  // how long the work takes on this machine now
        // Adding the enum value (0, 1 or 2) gives each scenario its own sequence, which does not
        // depend on whether the other tests ran before it.
        std::mt19937 rng(kSeed + static_cast<unsigned>(work));
        std::uniform_real_distribution<double> at(0.0, whole);
        for (int k = 0; k < kKills; ++k) {
            const double delay = at(rng);
            SCOPED_TRACE(::testing::Message() << "kill " << k << " after " << delay << " s");
            prepare(work);
            // An ASSERT inside prepare returns from prepare only, so the failure has to be asked
            // for here before a child is started on a half-made folder.
            if (HasFatalFailure()) return;
            runAndKill(work, delay);
            runToEnd(work);  // the next start does the work again, to its end
            check(work);
            // Stops at the first kill with a failure; the trace above names its number and delay.
            if (HasFailure()) return;
        }
    }

    // --- What must hold after a restart ----------------------------------------------------

    void check(Work work) {
        // The folders are looked at before this process opens the store or makes a hub, so what is
        // found is what the child left.
        expectNoTemporaryFiles();
        {
            // The block closes this connection again before the hub below opens the store for
            // itself.
            auto r = Store::open(paths::applicationSupportDirectory() + "/zintar.sqlite");
            ASSERT_TRUE(r.store) << r.error;
            // SQLite answers with a single row "ok" when it finds no damage and otherwise with
            // rows that describe it, so the first row decides.
            sqlite::Statement st(r.store->db(), "PRAGMA integrity_check");
            ASSERT_TRUE(st.step());
            EXPECT_EQ(st.text(0), "ok");
        }
        AppDelegate_Shared hub;
        switch (work) {
            case Work::Build:
                checkBuild(hub);
                break;
            case Work::Import:
                checkImport(hub);
                break;
            case Work::Session:
                checkSession(hub);
                break;
        }
    }

    void expectNoTemporaryFiles() {
        const std::string support = paths::applicationSupportDirectory();
        // Only the direct contents of these folders are read, which is why the subfolders are
        // listed by themselves. One that does not exist is passed over.
        for (const auto& dir : {support, support + "/" + paths::kStagingFolderName,
                                support + "/outbound", support + "/inbound",
                                support + "/inbound/failed", paths::configDirectory()}) {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(dir, ec)) {
                const std::string name = e.path().filename().string();
                EXPECT_FALSE(isTemporaryName(name)) << dir << "/" << name;
                // These names do not begin with a dot, or need not, so isTemporaryName would miss
                // them; they are checked separately.
                EXPECT_NE(name, "outbound.Mail");
                EXPECT_FALSE(outbound::isMessageFileName(name)) << name;
            }
        }
        EXPECT_FALSE(fs::exists(support + "/inbound/failed")) << "no received file was unreadable";
        // The records of a build and of acknowledged batches are settled.
        auto defaults = readPlistFile(paths::defaultsFile());
        // Stops here when the file is missing or not a dictionary, since the lines below
        // dereference it.
        ASSERT_TRUE(defaults && defaults->isDict());
        EXPECT_EQ(defaults->dict()->count(outbound::kBatchInProgressKey), 0u);
        EXPECT_EQ(defaults->dict()->count(outbound::kAcknowledgedBatchesKey), 0u);
    }

    // Subject -> how many batch files in "outbound" carry it.
    std::map<std::string, int> subjectsInBatchFiles(AppDelegate_Shared& hub) {
        std::map<std::string, int> subjects;
        const std::string dir = hub.applicationSupportDirectory() + "/outbound";
        for (const auto& name : outbound::regularFiles(dir)) {
            EXPECT_TRUE(name.rfind("outbound", 0) == 0 && name.ends_with(".bz2")) << name;
            auto r = peers::decodeBatchFile(dir + "/" + name);
            EXPECT_TRUE(r.ok) << name << ": " << r.error;
            // Counting instead of collecting is what exposes doubles: a mail in two batches, or
            // twice in one, gets 2 where 1 is expected, and a lost one has no entry.
            for (const auto& e : r.batch.entries) ++subjects[subjectOf(e.bytes)];
        }
        return subjects;
    }

    std::map<std::string, int> expectedOutgoing() {
        std::map<std::string, int> want{{"sync", 1}};
        for (int i = 0; i < kOutgoing; ++i) want["out" + std::to_string(i)] = 1;
        return want;
    }

    void checkBuild(AppDelegate_Shared& hub) {
        // Every message and the control message in exactly one batch.
        EXPECT_EQ(subjectsInBatchFiles(hub), expectedOutgoing());
        const std::string dir = hub.applicationSupportDirectory() + "/outbound";
        // The comparison above looks at the files alone. This loop starts from the store: each
        // message must carry the number of a batch that exists and holds it, so number 3 leads to
        // "outbound3.bz2".
        for (const auto& m : hub.fetchMailboxAtIndex(MailboxIndex::kOutbox).messages()) {
            EXPECT_EQ(m.status(), MessageStatus::kInBatch) << m.subjectLine();
            auto r = peers::decodeBatchFile(fmt::format("{}/outbound{}.bz2", dir, m.fileNum()));
            ASSERT_TRUE(r.ok) << m.subjectLine() << " is in a batch that is not there";
            bool found = false;
            for (const auto& e : r.batch.entries) found |= subjectOf(e.bytes) == m.subjectLine();
            EXPECT_TRUE(found) << m.subjectLine() << " is not in the batch it names";
        }
    }

    void checkImport(AppDelegate_Shared& hub) {
        std::map<std::string, int> subjects;
        std::set<std::string> folders;
        for (const auto& m : hub.fetchMailboxAtIndex(MailboxIndex::kInbox).messages()) {
            ++subjects[m.subjectLine()];
            // Only the last part of the path is kept, to match the bare folder names collected
            // from the disk below.
            if (auto f = m.theAttachmentFolder()) folders.insert(fs::path(f.filePath()).filename());
        }
        std::map<std::string, int> want;
        for (int i = 0; i < kIncoming; ++i) want["in" + std::to_string(i)] = 1;
        EXPECT_EQ(subjects, want);
        const std::string support = hub.applicationSupportDirectory();
        EXPECT_TRUE(mailFilesIn(support + "/inbound").empty());
        // One folder per message with a file, named after its file; nothing else, and what
        // was there before untouched.
        std::set<std::string> onDisk;
        for (const auto& e : fs::directory_iterator(support)) {
            std::string name = e.path().filename().string();
            if (e.is_directory() && name != "outbound" && name != "inbound") onDisk.insert(name);
        }
        for (const auto& [file, bytes] : kNotTheImports) {
            EXPECT_EQ(readFileOrDie(support + file), bytes);
            // "/Contacts/ann.vcf" has the parent "/Contacts" and so removes "Contacts" from the
            // set.
            onDisk.erase(fs::path(file).parent_path().filename().string());
        }
        // Equality works in both directions: a folder that no message owns fails, and so does a
        // message whose folder is not there.
        EXPECT_EQ(onDisk, folders);
        EXPECT_TRUE(hub.managedObjectContext()->unfinishedFolders().empty());
        // Rounds 10 / 3 up: (10 + 2) / 3 = 4. It also catches two messages sharing one folder,
        // which the set would count once.
        EXPECT_EQ(folders.size(), static_cast<std::size_t>((kIncoming + 2) / 3));
    }

    void checkSession(AppDelegate_Shared& hub) {
        // What the service accepted: every mail once.
        std::map<std::string, int> accepted;
        for (const auto& b : service->receivedBatches()) {
            // A batch the service did not accept does not count as delivered, so its mails may
            // appear again in a later one. A mail in two accepted batches gets 2 and fails.
            if (!b.accepted) continue;
            for (const auto& e : b.decoded.batch.entries) ++accepted[subjectOf(e.bytes)];
        }
        EXPECT_EQ(accepted, expectedOutgoing());
        EXPECT_TRUE(subjectsInBatchFiles(hub).empty());
        EXPECT_EQ(hub.fetchMailboxAtIndex(MailboxIndex::kOutbox).messageCount(), 0);
        std::map<std::string, int> sent;
        for (const auto& m : hub.fetchMailboxAtIndex(MailboxIndex::kSentMail).messages()) {
            EXPECT_EQ(m.status(), MessageStatus::kSent);
            ++sent[m.subjectLine()];
        }
        auto want = expectedOutgoing();
        // The control message reaches the service but is not expected among the messages in Sent
        // Mail.
        want.erase("sync");
        EXPECT_EQ(sent, want);
        // What the service delivered: every mail once in the Inbox.
        auto account = service->account("jroe");
        // The service must hold nothing back, neither waiting nor in a batch. Together with the
        // Inbox count below, this shows that each mail left the service and arrived once.
        EXPECT_TRUE(account.queued.empty());
        EXPECT_TRUE(account.inBatch.empty());
        std::map<std::string, int> inbox;
        for (const auto& m : hub.fetchMailboxAtIndex(MailboxIndex::kInbox).messages())
            ++inbox[m.subjectLine()];
        std::map<std::string, int> wantIn;
        for (int i = 0; i < kIncoming; ++i) wantIn["in" + std::to_string(i)] = 1;
        EXPECT_EQ(inbox, wantIn);
        EXPECT_TRUE(mailFilesIn(hub.applicationSupportDirectory() + "/inbound").empty());
    }

    // Declared before the service, so that it is destroyed after it, the same order as in
    // TearDown.
    std::unique_ptr<TempDataDir> data;
    std::unique_ptr<peers::MailService> service;
};

TEST_F(KillRestartTest, TheBatchBuild) {
    killAtRandomPoints(Work::Build);
}

TEST_F(KillRestartTest, TheImport) {
    killAtRandomPoints(Work::Import);
}

TEST_F(KillRestartTest, AWholeSession) {
    killAtRandomPoints(Work::Session);
}

}  // namespace
}  // namespace zintar::test
