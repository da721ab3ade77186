// Search over a generated store of 10,000, 100,000 and 300,000 messages: realistic
// subjects, senders and recipients, plain bodies of 1.5 to 5 KB and their HTML
// pages, dated in the order they came. Measured, every part switched on:
// - BM_Search: one search, its whole answer, for texts of 1, 3 and 8 characters (the
//   first keys of a word and of a surname);
// - BM_Keystroke: what one key costs the search screen (the search and the rows of the
//   screenful it shows) for single letters, common words, two-word phrases and rare
//   words; BM_KeystrokeBehind the same with the newest 6,000 messages not yet in the index
//   (as after a large import);
// - BM_Typed: a word or phrase typed key by key, each key's cost (key_1 ... key_N) and the
//   slowest (max_key_ms);
// - BM_StoreSize: the store with and without the index, whole and per message, and the
//   time to build the index for the whole store (what an older store's first start does in
//   the background).
// Run one size with --benchmark_filter=/100000 (the store of each size is generated at its
// first use; ZINTAR_SEARCH_BENCH_DIR keeps it for the next run).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "platform/credential_store.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "store/message_rows.h"
#include "store/search_index.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace fs = std::filesystem;
using namespace zintar;

namespace {

const char* kCommonWords[] = {
    "the",      "of",       "and",      "to",        "in",        "a",        "is",      "that",
    "for",      "it",       "as",       "was",       "with",      "be",       "by",      "on",
    "not",      "he",       "this",     "are",       "or",        "his",      "from",    "at",
    "which",    "but",      "have",     "an",        "they",      "you",      "were",    "her",
    "she",      "there",    "been",     "one",       "all",       "we",       "their",   "has",
    "would",    "when",     "if",       "so",        "no",        "will",     "what",    "more",
    "can",      "out",      "up",       "who",       "said",      "about",    "into",    "them",
    "then",     "other",    "some",     "these",     "its",       "time",     "could",   "two",
    "like",     "than",     "first",    "only",      "may",       "over",     "new",     "after",
    "any",      "my",       "also",     "our",       "made",      "most",     "very",    "where",
    "before",   "through",  "back",     "much",      "good",      "know",     "year",    "just",
    "people",   "how",      "well",     "way",       "even",      "down",     "should",  "because",
    "work",     "each",     "those",    "great",     "being",     "same",     "another", "life",
    "long",     "while",    "make",     "might",     "both",      "under",    "never",   "day",
    "place",    "last",     "years",    "old",       "world",     "since",    "between", "again",
    "house",    "without",  "home",     "part",      "us",        "right",    "still",   "thought",
    "found",    "general",  "fact",     "report",    "weather",   "position", "crew",    "supplies",
    "engine",   "harbour",  "tomorrow", "wind",      "satellite", "mail",     "north",   "south",
    "storm",    "cargo",    "port",     "ship",      "please",    "thanks",   "regards", "meeting",
    "schedule", "fuel",     "arrival",  "departure", "forecast",  "noon",     "course",  "speed",
    "knots",    "anchor",   "repair",   "parts",     "order",     "invoice",  "family",  "news",
    "photos",   "children", "school",   "birthday",  "hospital",  "doctor",   "money",   "account",
    "bank",     "transfer", "customs",  "agent",     "visa",      "passport",
};

const char* kSyllables[] = {"ka",  "ren", "to",  "mi",  "sel", "dor", "an", "vi", "qu",  "es",
                            "tra", "lo",  "ben", "fi",  "gar", "om",  "ul", "ze", "pra", "nik",
                            "so",  "hel", "ma",  "ist", "ro",  "dan", "be", "ex", "cor", "ly"};

const char* kFirstNames[] = {"James", "Maria", "Olga", "Pierre", "Ana",    "Jorge", "Ingrid",
                             "Ahmed", "Mei",   "Kofi", "Sven",   "Lucia",  "Tomas", "Aiko",
                             "Nadia", "Peter", "Ruth", "Carlos", "Fatima", "Erik",  "Hannah",
                             "Ivan",  "Zoe",   "Liam", "Greta",  "Omar",   "Paula", "Rafael"};
const char* kLastNames[] = {"Smith",    "García",    "Kowalski", "Dubois", "Nakamura", "Okafor",
                            "Larsen",   "Rossi",     "Novak",    "Chen",   "Müller",   "Silva",
                            "Haddad",   "Johansson", "O'Brien",  "Petrov", "Moreau",   "Tanaka",
                            "Andersen", "Costa",     "Fischer",  "Harris", "Ibrahim",  "Jensen"};
const char* kDomains[] = {"example.org",      "example.net",     "shipping.example",
                          "mail.example.com", "harbour.example", "family.example",
                          "office.example"};

// Words of a vocabulary drawn by rank, the few common ones most often (Zipf).
class Vocabulary {
  public:
    explicit Vocabulary(std::mt19937& rng) {
        for (const char* w : kCommonWords) words_.emplace_back(w);
        std::uniform_int_distribution<int> syllable(0, std::size(kSyllables) - 1);
        while (words_.size() < 12000) {
            std::string w;
            for (int n = 2 + static_cast<int>(rng() % 3); n > 0; --n)
                w += kSyllables[syllable(rng)];
            words_.push_back(w);
        }
        double sum = 0;
        for (std::size_t r = 0; r < words_.size(); ++r) {
            sum += 1.0 / std::pow(static_cast<double>(r + 1), 1.05);
            cumulative_.push_back(sum);
        }
    }
    const std::string& pick(std::mt19937& rng) const {
        std::uniform_real_distribution<double> u(0, cumulative_.back());
        auto it = std::lower_bound(cumulative_.begin(), cumulative_.end(), u(rng));
        return words_[static_cast<std::size_t>(it - cumulative_.begin())];
    }
    std::string text(std::mt19937& rng, std::size_t bytes) const {
        std::string out;
        std::size_t sentence = 0;
        while (out.size() < bytes) {
            std::string w = pick(rng);
            if (sentence == 0 && !w.empty()) w[0] = static_cast<char>(std::toupper(w[0]));
            out += w;
            if (++sentence > 6 + rng() % 10) {
                out += rng() % 4 ? ". " : ".\n\n";
                sentence = 0;
            } else {
                out += rng() % 12 ? " " : ", ";
            }
        }
        return out;
    }

  private:
    std::vector<std::string> words_;
    std::vector<double> cumulative_;
};

std::pair<std::string, std::string> person(std::mt19937& rng) {
    std::string first = kFirstNames[rng() % std::size(kFirstNames)];
    std::string last = kLastNames[rng() % std::size(kLastNames)];
    std::string local;
    for (char c : first + "." + last) {
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '.')
            local.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return {first + " " + last, local + "@" + kDomains[rng() % std::size(kDomains)]};
}

// The received page as the import builds it around a plain message.
std::string page(const std::string& text) {
    std::string body;
    for (char c : text) {
        if (c == '\n')
            body += "<br>\r\n";
        else if (c == '&')
            body += "&amp;";
        else
            body.push_back(c);
    }
    return "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\r\n<html>\r\n"
           "<head>\r\n<meta http-equiv=\"Content-Type\" content=\"text/html; "
           "charset=ISO-8859-1\">\r\n</head>\r\n<body><div class=\"plain\">" +
           body + "</div></body></html>";
}

struct BenchStore {
    std::string root;
    bool kept = false;  // a store of ZINTAR_SEARCH_BENCH_DIR stays for the next run
    std::unique_ptr<Store> store;
    double secondsToIndex = 0;
    ~BenchStore() {
        store.reset();
        std::error_code ec;
        if (!kept) fs::remove_all(root, ec);
    }
};

BenchStore& storeOf(int messages) {
    static std::map<int, std::unique_ptr<BenchStore>> stores;
    auto& slot = stores[messages];
    if (slot) return *slot;
    log::setStderr(false);
    log::setFile("");
    CredentialStore::setShared(makeMemoryCredentialStore());
    slot = std::make_unique<BenchStore>();
    // ZINTAR_SEARCH_BENCH_DIR keeps the generated stores there and uses them again (the
    // build time is then not measured).
    if (const char* keep = std::getenv("ZINTAR_SEARCH_BENCH_DIR")) {
        slot->root = std::string(keep) + "/" + std::to_string(messages);
        slot->kept = true;
        fs::create_directories(slot->root);
        if (fs::exists(slot->root + "/zintar.sqlite")) {
            slot->store = Store::open(slot->root + "/zintar.sqlite").store;
            if (slot->store && slot->store->searchIndexBacklog() == 0) return *slot;
            slot->store.reset();
            fs::remove_all(slot->root);
            fs::create_directories(slot->root);
        }
    } else {
        std::string pattern = fs::temp_directory_path().string() + "/zintar-search-bench-XXXXXX";
        slot->root = mkdtemp(pattern.data()) ? pattern : std::string();
    }
    auto opened = Store::open(slot->root + "/zintar.sqlite");
    slot->store = std::move(opened.store);
    Store& s = *slot->store;
    std::mt19937 rng(1234);
    Vocabulary vocabulary(rng);
    Mailbox inbox = s.insertMailbox();
    inbox.setIndex(0);
    inbox.setName("Inbox");
    for (int i = 0; i < messages; ++i) {
        Message_zintar m = s.insertMessage();
        std::string subject = vocabulary.text(rng, 15 + rng() % 40);
        if (rng() % 4 == 0) subject = "Re: " + subject;
        m.setSubjectLine(subject);
        const std::string text = vocabulary.text(rng, 1500 + rng() % 3500);
        m.setMessageBody(text);
        m.setMessageBodyHTML(page(text));
        m.setDateSent(Date{1.6e9 + 600.0 * i + static_cast<double>(rng() % 500)});
        m.setStatus(rng() % 3 ? 2 : 1);
        m.setMailbox(inbox);
        auto [name, address] = person(rng);
        fromAddress f = s.insertFromAddress();
        f.setName(name);
        f.setEmailAddress(address);
        m.setFromAddressee(f);
        for (int k = 1 + static_cast<int>(rng() % 3); k > 0; --k) {
            auto [toName, toAddress] = person(rng);
            addressee a = s.insertAddressee();
            a.setName(toName);
            a.setEmailAddress(toAddress);
            m.addAddressesObject(a);
        }
        if (rng() % 3 == 0) {
            auto [ccName, ccAddress] = person(rng);
            ccAddressee c = s.insertCcAddressee();
            c.setName(ccName);
            c.setEmailAddress(ccAddress);
            m.addCcAddressesObject(c);
        }
    }
    // The messages are committed first, then the index is built as an older store's
    // first start builds it.
    s.db().exec("DELETE FROM search_pending");
    s.save();
    s.db().exec("INSERT INTO search_pending SELECT id FROM message");
    s.save();
    const auto start = std::chrono::steady_clock::now();
    while (s.indexForSearch(500) > 0) {
    }
    slot->secondsToIndex =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    s.db().exec("PRAGMA wal_checkpoint(TRUNCATE)");
    return *slot;
}

// One search, its whole answer.
void BM_Search(benchmark::State& state, const char* text) {
    BenchStore& b = storeOf(static_cast<int>(state.range(0)));
    std::size_t hits = 0;
    for (auto _ : state) {
        auto found = searchMessages(*b.store, text, SearchScope{});
        hits = found.size();
        benchmark::DoNotOptimize(found.data());
    }
    state.counters["hits"] = static_cast<double>(hits);
}

constexpr std::size_t kScreenful = 20;
// What the search screen gives one key before it shows what it found.
constexpr double kKeystrokeSeconds = 0.025;

// The search screen's work for one key: the search as far as the screenful it shows (the
// newest hits), and those rows.
class ScreenSearch {
  public:
    explicit ScreenSearch(Store& store) : store_(store) {}
    std::size_t key(const std::string& text) {
        SearchCursor cursor(store_, text, SearchScope{});
        cursor.advance(kKeystrokeSeconds, kScreenful);
        const std::size_t n = std::min(kScreenful, cursor.count());
        std::vector<RowId> shown;
        for (std::size_t row = cursor.count() - n; row < cursor.count(); ++row)
            shown.push_back(cursor.hitAt(row));
        auto rows = readMessageRows(store_, shown, false, 240);
        benchmark::DoNotOptimize(rows.data());
        return cursor.count();
    }

  private:
    Store& store_;
};

double msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

void keystrokes(benchmark::State& state, Store& store, const char* text) {
    ScreenSearch screen(store);
    std::size_t hits = 0;
    for (auto _ : state) hits = screen.key(text);
    state.counters["hits"] = static_cast<double>(hits);
}

void BM_Keystroke(benchmark::State& state, const char* text) {
    keystrokes(state, *storeOf(static_cast<int>(state.range(0))).store, text);
}

// The newest messages wait for the index, as they do for a while after a large import.
constexpr int kBehind = 6000;

void BM_KeystrokeBehind(benchmark::State& state, const char* text) {
    Store& s = *storeOf(static_cast<int>(state.range(0))).store;
    // Their index entries stay: searches read what waits as it stands and skip those.
    sqlite::Statement behind(s.db(),
                             "INSERT OR IGNORE INTO search_pending "
                             "SELECT id FROM message ORDER BY id DESC LIMIT ?1");
    behind.bind(1, kBehind);
    if (!behind.run()) state.SkipWithError("cannot mark messages as waiting");
    state.counters["waiting"] = static_cast<double>(s.searchIndexBacklog());
    keystrokes(state, s, text);
    s.rollback();
}

// A text typed key by key, each key searched as the screen searches it.
void BM_Typed(benchmark::State& state, const char* text) {
    Store& s = *storeOf(static_cast<int>(state.range(0))).store;
    const std::string typed = text;
    std::vector<double> keyMs(typed.size());
    for (auto _ : state) {
        ScreenSearch screen(s);
        for (std::size_t k = 1; k <= typed.size(); ++k) {
            const auto start = std::chrono::steady_clock::now();
            screen.key(typed.substr(0, k));
            keyMs[k - 1] = msSince(start);
        }
    }
    double slowest = 0;
    for (std::size_t k = 0; k < keyMs.size(); ++k) {
        state.counters["key_" + std::to_string(k + 1)] = keyMs[k];
        slowest = std::max(slowest, keyMs[k]);
    }
    state.counters["max_key_ms"] = slowest;
}

void BM_StoreSize(benchmark::State& state) {
    const int messages = static_cast<int>(state.range(0));
    BenchStore& b = storeOf(messages);
    double all = 0, index = 0;
    std::map<std::string, double> parts;
    for (auto _ : state) {
        all = index = 0;
        parts.clear();
        auto st = b.store->db().cached("SELECT name, sum(pgsize) FROM dbstat GROUP BY name");
        while (st->step()) {
            const std::string name = st->text(0);
            const double bytes = st->real(1);
            all += bytes;
            // The index's own tables and indexes, whatever their layout.
            if (name.rfind("message_search", 0) == 0 || name.rfind("search_", 0) == 0 ||
                name == "message_date_sent" || name.find("autoindex_search") != std::string::npos)
                parts[name] += bytes, index += bytes;
        }
    }
    state.counters["store_MB"] = all / 1e6;
    state.counters["without_index_MB"] = (all - index) / 1e6;
    state.counters["index_MB"] = index / 1e6;
    state.counters["bytes_per_message"] = all / messages;
    state.counters["without_index_bytes_per_message"] = (all - index) / messages;
    state.counters["index_bytes_per_message"] = index / messages;
    state.counters["with_to_without"] = all / std::max(1.0, all - index);
    for (const auto& [name, bytes] : parts) state.counters[name + "_MB"] = bytes / 1e6;
    state.counters["index_build_s"] = b.secondsToIndex;
}

void sizes(benchmark::internal::Benchmark* b) {
    b->Arg(10000)->Arg(100000)->Arg(300000)->Unit(benchmark::kMillisecond);
}
void searchArgs(benchmark::internal::Benchmark* b) {
    sizes(b);
    b->Iterations(3)->Repetitions(5)->ReportAggregatesOnly(true);
}
void typedArgs(benchmark::internal::Benchmark* b) {
    sizes(b);
    b->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);
}

BENCHMARK_CAPTURE(BM_Search, word_1, "t")->Apply(searchArgs);
BENCHMARK_CAPTURE(BM_Search, word_3, "tom")->Apply(searchArgs);
BENCHMARK_CAPTURE(BM_Search, word_8, "tomorrow")->Apply(searchArgs);
BENCHMARK_CAPTURE(BM_Search, surname_1, "k")->Apply(searchArgs);
BENCHMARK_CAPTURE(BM_Search, surname_3, "kow")->Apply(searchArgs);
BENCHMARK_CAPTURE(BM_Search, surname_8, "kowalski")->Apply(searchArgs);

// Single letters, common words, two-word phrases, rare words (a surname, a word no message
// holds, a markup word of the HTML pages).
BENCHMARK_CAPTURE(BM_Keystroke, letter_t, "t")->Apply(searchArgs);
BENCHMARK_CAPTURE(BM_Keystroke, letter_q, "q")->Apply(searchArgs);
BENCHMARK_CAPTURE(BM_Keystroke, that, "that")->Apply(searchArgs);
BENCHMARK_CAPTURE(BM_Keystroke, there, "there")->Apply(searchArgs);
BENCHMARK_CAPTURE(BM_Keystroke, tomorrow, "tomorrow")->Apply(searchArgs);
BENCHMARK_CAPTURE(BM_Keystroke, of_the, "of the")->Apply(searchArgs);
BENCHMARK_CAPTURE(BM_Keystroke, in_the, "in the")->Apply(searchArgs);
BENCHMARK_CAPTURE(BM_Keystroke, kowalski, "kowalski")->Apply(searchArgs);
BENCHMARK_CAPTURE(BM_Keystroke, absent, "zyxwv")->Apply(searchArgs);
BENCHMARK_CAPTURE(BM_Keystroke, charset, "charset")->Apply(searchArgs);
BENCHMARK_CAPTURE(BM_KeystrokeBehind, letter_t, "t")->Apply(searchArgs);
BENCHMARK_CAPTURE(BM_KeystrokeBehind, there, "there")->Apply(searchArgs);
BENCHMARK_CAPTURE(BM_KeystrokeBehind, of_the, "of the")->Apply(searchArgs);
BENCHMARK_CAPTURE(BM_KeystrokeBehind, kowalski, "kowalski")->Apply(searchArgs);
BENCHMARK_CAPTURE(BM_Typed, tomorrow, "tomorrow")->Apply(typedArgs);
BENCHMARK_CAPTURE(BM_Typed, of_the, "of the")->Apply(typedArgs);
BENCHMARK_CAPTURE(BM_Typed, kowalski, "kowalski")->Apply(typedArgs);
BENCHMARK(BM_StoreSize)->Apply(sizes)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
