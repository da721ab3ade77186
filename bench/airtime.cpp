// zintar-airtime: the client side of the airtime benchmark (bench/airtime runs
// it). One call runs one scenario of whole mail sessions through the emulated
// satellite link against the mail service peer on its far side: the batch
// builder, the transfer client, the import, and a fake dialer that hands over at
// once on the Tidehub connection type, so a link connection's socket options
// apply. The airtime comes from the link's log (linkstat.py over the lines that
// the session added).
//
//   zintar-airtime --write-mail BYTES DIR     a mail file for the peer's --mail-dir
//   zintar-airtime --session BYTES [link options]
//       a session with BYTES up (one Outbox message) and the peer's mail down;
//       prints one table row
//   zintar-airtime --cut BYTES [link options]
//       the link goes "down" halfway through the upload for --down-seconds, the
//       dropped connection is killed (as after a redial) and the user cancels
//       with "Continue later"; a new session then finishes the upload. Prints
//       both sessions and what the server held.
//
// Link options: --log FILE --ctl FILE --linkstat PATH --host ADDR --port N
// --rate BITS --delay SECONDS --user NAME --password TEXT --resources DIR
// --work DIR --peer-log FILE --down-seconds S.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_account.h"
#include "link/fake_dialer.h"
#include "platform/bundle.h"
#include "platform/credential_store.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"
#include "store/app_delegate_shared.h"
#include "store/model.h"
#include "store/net_ini.h"
#include "store/store.h"
#include "transfer/mail_session.h"
#include "transfer/outbound_files.h"

namespace fs = std::filesystem;
using namespace zintar;

namespace {

struct Options {
    std::string mode;
    std::size_t bytes = 0;
    std::string dir;
    std::string log, ctl, linkstat, resources, work, peerLog;
    std::string host = "10.77.0.2";
    int port = 3333;
    double rate = 2400, delay = 0.75, downSeconds = 45;
    std::string user = "airtime", password = "airtime-bench";
};

[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr, "zintar-airtime: %s\n(see bench/airtime)\n", why.c_str());
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) usage(a + " needs a value");
            return argv[++i];
        };
        auto number = [&](const std::string& v) {
            char* end = nullptr;
            double d = std::strtod(v.c_str(), &end);
            if (v.empty() || *end || !(d >= 0)) usage("not a number: " + v);
            return d;
        };
        if (a == "--write-mail" || a == "--session" || a == "--cut") {
            o.mode = a.substr(2);
            o.bytes = static_cast<std::size_t>(number(next()));
            if (a == "--write-mail") o.dir = next();
        } else if (a == "--log") {
            o.log = next();
        } else if (a == "--ctl") {
            o.ctl = next();
        } else if (a == "--linkstat") {
            o.linkstat = next();
        } else if (a == "--resources") {
            o.resources = next();
        } else if (a == "--work") {
            o.work = next();
        } else if (a == "--peer-log") {
            o.peerLog = next();
        } else if (a == "--host") {
            o.host = next();
        } else if (a == "--port") {
            o.port = static_cast<int>(number(next()));
        } else if (a == "--rate") {
            o.rate = number(next());
        } else if (a == "--delay") {
            o.delay = number(next());
        } else if (a == "--down-seconds") {
            o.downSeconds = number(next());
        } else if (a == "--user") {
            o.user = next();
        } else if (a == "--password") {
            o.password = next();
        } else {
            usage("unknown option " + a);
        }
    }
    if (o.mode.empty()) usage("say --write-mail, --session or --cut");
    if (o.mode != "write-mail" &&
        (o.log.empty() || o.ctl.empty() || o.linkstat.empty() || o.work.empty()))
        usage("--log, --ctl, --linkstat and --work are needed");
    if (o.mode == "cut" && o.peerLog.empty()) usage("--cut needs --peer-log");
    return o;
}

// Text of about `bytes` bytes that bzip2 cannot shrink much (64 symbols, random),
// so the bytes on the link are close to the size asked for.
std::string randomText(std::size_t bytes, unsigned seed) {
    static const char* symbols = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::mt19937 rng(seed);
    std::string out;
    while (out.size() < bytes) {
        for (int i = 0; i < 76 && out.size() < bytes; ++i) out.push_back(symbols[rng() % 64]);
        out += "\n";
    }
    return out;
}

// Random text of 6 bits a symbol compresses to about three quarters.
std::size_t textForBatch(std::size_t batchBytes) {
    return batchBytes * 4 / 3;
}

int writeMail(const Options& o) {
    std::string body = randomText(textForBatch(o.bytes), 7);
    for (std::size_t p = 0; (p = body.find('\n', p)) != std::string::npos; p += 2)
        body.replace(p, 1, "\r\n");
    std::string mail = "From: Harbour Office <office@example.org>\r\nTo: " + o.user +
                       "@example.com\r\nSubject: Airtime " + std::to_string(o.bytes) +
                       "\r\nDate: Tue, 05 Mar 2024 10:20:30 +0000\r\nMime-Version: 1.0\r\n"
                       "Content-Type: text/plain; charset=us-ascii\r\n\r\n" +
                       body;
    std::error_code ec;
    fs::create_directories(o.dir, ec);
    std::ofstream out(o.dir + "/airtime.eml", std::ios::binary);
    out << mail;
    return out ? 0 : 1;
}

// --- The link's log -------------------------------------------------------------------

std::uintmax_t fileSize(const std::string& path) {
    std::error_code ec;
    auto n = fs::file_size(path, ec);
    return ec ? 0 : n;
}

// The whole lines the link logged from byte `from` on.
std::string logSince(const std::string& log, std::uintmax_t from) {
    std::ifstream in(log, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(from));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto end = text.rfind('\n');
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

void writeControl(const std::string& ctl, const std::string& text) {
    std::ofstream out(ctl, std::ios::trunc);
    out << text;
}

struct Direction {
    long packets = 0, ipBytes = 0, payload = 0, resent = 0, resentPackets = 0, dropped = 0;
};
struct LinkStats {
    double span = 0;
    Direction up, down;  // C>S, S>C
    bool ok = false;
};

// linkstat.py over the given lines.
LinkStats linkStats(const Options& o, const std::string& lines, const std::string& name) {
    LinkStats st;
    const std::string slice = o.work + "/" + name + ".linklog";
    {
        std::ofstream out(slice, std::ios::binary | std::ios::trunc);
        out << lines;
    }
    std::string cmd = "python3 '" + o.linkstat + "' '" + slice + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return st;
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    st.ok = ::pclose(p) == 0;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("span ", 0) == 0) {
            st.span = std::strtod(line.c_str() + 5, nullptr);
            continue;
        }
        Direction* d = line.rfind("C>S ", 0) == 0   ? &st.up
                       : line.rfind("S>C ", 0) == 0 ? &st.down
                                                    : nullptr;
        if (!d) continue;
        std::map<std::string, long> kv;
        std::istringstream fields(line.substr(4));
        std::string f;
        while (fields >> f) {
            auto eq = f.find('=');
            if (eq != std::string::npos) kv[f.substr(0, eq)] = std::atol(f.c_str() + eq + 1);
        }
        *d = {kv["packets"],        kv["ip_bytes"],       kv["payload"],
              kv["resent_payload"], kv["resent_packets"], kv["dropped"]};
    }
    return st;
}

// Payload at the link's rate, plus the protocol's six round trips (connect, log-on,
// upload, log-on again, download, goodbye).
double bound(const Options& o, const LinkStats& st) {
    double bytesPerSecond = o.rate / 8;
    return static_cast<double>(st.up.payload + st.down.payload) / bytesPerSecond + 6 * 2 * o.delay;
}

// Runs the main loop until the link has logged nothing new (drops aside) for
// `quiet` seconds, at most `limit` seconds.
void waitForQuietLink(const Options& o, double quiet, double limit) {
    auto start = std::chrono::steady_clock::now();
    auto size = fileSize(o.log);
    auto still = start;
    while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() <
           limit) {
        runMainLoopFor(0.25);
        auto now = std::chrono::steady_clock::now();
        auto s = fileSize(o.log);
        if (s != size) {
            std::string fresh = logSince(o.log, size);
            size = s;
            std::istringstream in(fresh);
            std::string line;
            bool moved = false;
            while (std::getline(in, line))
                if (line.find(" DROP") == std::string::npos) moved = true;
            if (moved) still = now;
        }
        if (std::chrono::duration<double>(now - still).count() >= quiet) return;
    }
}

// --- The program's side ----------------------------------------------------------------

class Bench {
  public:
    explicit Bench(const Options& o) : o_(o) {
        fs::create_directories(o.work + "/data");
        paths::setDataDir(o.work + "/data");
        log::setStderr(false);
        log::setFile(paths::logFile());
        UserDefaults::standard().setStorePath(paths::defaultsFile());
        CredentialStore::setShared(makeMemoryCredentialStore());
        if (!o.resources.empty()) Bundle::main().setResourcesDirectory(o.resources);
        AppDelegate_Shared::setShared(&hub_);
        hub_.runLaunchSequence();

        bench::insertAccount(*hub_.managedObjectContext(), "Airtime Bench", o.user, o.password);
        hub_.mocSave();
        hub_.mailAccount();

        auto& d = UserDefaults::standard();
        d.setInteger("outboundSizeLimit", 4096);  // no big-mail question
        d.setObject("serverSettings", Value(Dict{{"name", Value("satlink")},
                                                 {"ipaddress", Value(o.host)},
                                                 {"port", Value(std::to_string(o.port))}}));
        // The Tidehub connection type of the bundle's "Net.Ini", as the user picks it;
        // its device is the fake dialer, so any reachable address stands for it.
        std::string ini;
        paths::readFile(Bundle::main().pathForResource("Net", "Ini"), ini);
        Value chosen = refreshConnectionSettings(
            Value(Dict{{"settings", Value(Dict{{"index", Value(1)}})}}), parseNetIni(ini));
        Value settings = chosen["settings"];
        settings.set("ipdialno", Value(o.host));
        chosen.set("settings", settings);
        d.setObject("connectionSettings", chosen);
        d.synchronize();
    }
    ~Bench() { AppDelegate_Shared::setShared(nullptr); }

    std::string connectionName() const {
        return UserDefaults::standard().objectForKey("connectionSettings")["name"].toString();
    }

    void addOutboxMessage(std::size_t batchBytes) {
        Store& s = *hub_.managedObjectContext();
        Message_zintar m = s.insertMessage();
        m.setSubjectLine(fmt::format("Airtime {}", batchBytes));
        m.setMessageBody(randomText(textForBatch(batchBytes), 11));
        m.setDateSent(Date::now());
        m.setDateReceived(Date::now());
        m.setStatus(MessageStatus::kOutbox);
        addressee a = s.insertAddressee();
        a.setEmailAddress("office@example.org");
        m.addAddressesObject(a);
        m.setMailbox(hub_.fetchMailboxAtIndex(MailboxIndex::kOutbox));
        hub_.mocSave();
    }

    std::size_t count(int mailbox) { return hub_.fetchMailboxAtIndex(mailbox).messages().size(); }

    std::shared_ptr<MailSession> start() {
        MailSession::Dependencies deps;
        deps.makeDialer = [](const std::string&) {
            return std::static_pointer_cast<ipDialBase>(std::make_shared<FakeDialer>());
        };
        auto session = MailSession::create(hub_, std::move(deps));
        session->setMode(0);
        session->sendAndReceiveMail();
        return session;
    }

    // Until "Done"; false when `limit` seconds pass first.
    static bool waitDone(const std::shared_ptr<MailSession>& s, double limit) {
        return runMainLoopUntil([&] { return s->buttonTag() == kDoneButtonTag; }, limit);
    }

    void keepLog(const std::shared_ptr<MailSession>& s, const std::string& name) {
        std::ofstream out(o_.work + "/" + name + ".status.txt", std::ios::trunc);
        out << s->statusText();
    }

    std::string outboundBatch() {
        for (const auto& name :
             outbound::regularFiles(hub_.applicationSupportDirectory() + "/outbound"))
            if (name.find(".bz2") != std::string::npos)
                return hub_.applicationSupportDirectory() + "/outbound/" + name;
        return {};
    }

  private:
    const Options& o_;
    AppDelegate_Shared hub_;
};

// Seconds a session of `bytes` each way may take: three times its bound and two minutes.
double sessionLimit(const Options& o, std::size_t bytes) {
    return 3 * (2.0 * static_cast<double>(bytes) / (o.rate / 8) + 12 * o.delay) + 120;
}

void printRow(const Options& o, const std::string& label, double wall, const LinkStats& st,
              const std::string& note) {
    double b = bound(o, st);
    std::printf("%-10s %8.1f %8ld %8ld %8ld %8ld %7ld %7ld %8.1f %8.1f %6.3f  %s\n", label.c_str(),
                wall, st.up.payload, st.up.ipBytes, st.down.payload, st.down.ipBytes, st.up.resent,
                st.down.resent, b, st.span, b > 0 ? st.span / b : 0.0, note.c_str());
    std::fflush(stdout);
}

int runSession(const Options& o) {
    Bench bench(o);
    bench.addOutboxMessage(o.bytes);
    waitForQuietLink(o, 2, 20);
    const auto mark = fileSize(o.log);
    const auto t0 = std::chrono::steady_clock::now();
    auto session = bench.start();
    const bool done = Bench::waitDone(session, sessionLimit(o, o.bytes));
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!done) session->cancel();
    runMainLoopUntil([&] { return bench.count(MailboxIndex::kInbox) >= 1; }, done ? 60 : 1);
    bench.keepLog(session, fmt::format("session-{}", o.bytes));
    waitForQuietLink(o, 3, 30);
    LinkStats st = linkStats(o, logSince(o.log, mark), fmt::format("session-{}", o.bytes));

    std::string note;
    if (!done) note += "TIMED OUT ";
    if (bench.count(MailboxIndex::kSentMail) != 1) note += "NOT SENT ";
    if (bench.count(MailboxIndex::kInbox) != 1) note += "NOT RECEIVED ";
    if (!st.ok) note += "NO LINK STATS ";
    printRow(o, fmt::format("{}", o.bytes), wall, st, note.empty() ? "ok" : note);
    return note.empty() ? 0 : 1;
}

// The payload the link has delivered to the server (first sends only) and the
// client's port, since `from`. What is still queued on the link is not counted:
// a fade drops it.
struct UploadSeen {
    long payload = 0;
    std::string clientPort;
};
UploadSeen uploadSince(const Options& o, std::uintmax_t from) {
    static const std::regex re(R"(OUT C>S \d+ (\d+)>(\d+) \S* seq=(\d+) ack=\d+ len=(\d+))");
    UploadSeen seen;
    std::set<std::string> seqs;
    std::istringstream in(logSince(o.log, from));
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
        if (!std::regex_search(line, m, re) || m[2] != std::to_string(o.port)) continue;
        seen.clientPort = m[1];
        if (seqs.insert(m[3].str() + "/" + m[4].str()).second) seen.payload += std::stol(m[4]);
    }
    return seen;
}

// The last "upload of R bytes (restart X, H held)" line of the peer's log.
std::optional<std::pair<long, long>> lastUpload(const Options& o) {
    static const std::regex re(R"(upload of (\d+) bytes \(restart \d, (\d+) held\))");
    std::ifstream in(o.peerLog);
    std::string line;
    std::smatch m;
    std::optional<std::pair<long, long>> last;
    while (std::getline(in, line))
        if (std::regex_search(line, m, re)) last = {{std::stol(m[1]), std::stol(m[2])}};
    return last;
}

int runCut(const Options& o) {
    Bench bench(o);
    bench.addOutboxMessage(o.bytes);
    writeControl(o.ctl, "");
    waitForQuietLink(o, 2, 20);

    // First session: the call fades halfway through the upload.
    auto mark = fileSize(o.log);
    auto t0 = std::chrono::steady_clock::now();
    auto first = bench.start();
    std::size_t batch = 0;
    UploadSeen seen;
    std::uintmax_t logRead = 0;
    bool cut = runMainLoopUntil(
        [&] {
            if (batch == 0) {
                std::string path = bench.outboundBatch();
                if (!path.empty()) batch = static_cast<std::size_t>(fileSize(path));
            }
            if (auto size = fileSize(o.log); size != logRead) {
                logRead = size;
                seen = uploadSince(o, mark);
            }
            return batch > 0 && static_cast<std::size_t>(seen.payload) > batch / 2;
        },
        sessionLimit(o, o.bytes));
    if (!cut) {
        std::printf("cut: the upload never got halfway\n");
        first->cancel();
        return 1;
    }
    writeControl(o.ctl, "down\n");
    runMainLoopFor(o.downSeconds);
    // The redial: the old connection stays dead, new ones pass.
    writeControl(o.ctl, "kill " + seen.clientPort + "\n");
    first->cancel();
    if (first->alertShown() && first->alertTag() == kOutboundAlertTag)
        first->alertViewClickedButtonAtIndex(1);  // "Continue later"
    bool firstEnded = Bench::waitDone(first, 120);
    double wall1 = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    bench.keepLog(first, "cut-first");
    waitForQuietLink(o, 3, 30);
    LinkStats st1 = linkStats(o, logSince(o.log, mark), "cut-first");
    first.reset();

    // Second session after the redial.
    mark = fileSize(o.log);
    t0 = std::chrono::steady_clock::now();
    auto second = bench.start();
    bool done = Bench::waitDone(second, sessionLimit(o, o.bytes));
    double wall2 = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!done) second->cancel();
    runMainLoopUntil([&] { return bench.count(MailboxIndex::kInbox) >= 1; }, done ? 60 : 1);
    bench.keepLog(second, "cut-second");
    waitForQuietLink(o, 3, 30);
    LinkStats st2 = linkStats(o, logSince(o.log, mark), "cut-second");
    writeControl(o.ctl, "");

    auto upload = lastUpload(o);
    std::string note;
    if (!firstEnded) note += "FIRST SESSION DID NOT END ";
    if (!done) note += "TIMED OUT ";
    if (bench.count(MailboxIndex::kSentMail) != 1) note += "NOT SENT ";
    if (!upload || upload->second == 0) note += "NOTHING HELD ";
    if (upload && static_cast<std::size_t>(upload->first + upload->second) != batch)
        note += "RESENT HELD BYTES ";
    // Its ratio means little: the link was down for part of it.
    printRow(o, "cut-1st", wall1, st1,
             firstEnded ? "faded, then \"Continue later\"" : "FIRST SESSION DID NOT END");
    printRow(o, "cut-2nd", wall2, st2, note.empty() ? "ok" : note);
    if (upload)
        std::printf(
            "cut: a batch of %zu bytes; the server held %ld of them after the cut and the second "
            "session sent the other %ld%s\n",
            batch, upload->second, upload->first,
            static_cast<std::size_t>(upload->first + upload->second) == batch
                ? ": no byte the server held went again"
                : " (the counts do not add up)");
    return note.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options o = parse(argc, argv);
    if (o.mode == "write-mail") return writeMail(o);
    std::error_code ec;
    fs::create_directories(o.work, ec);
    return o.mode == "session" ? runSession(o) : runCut(o);
}
