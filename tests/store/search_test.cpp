// Search: the folding rule, the acceptance cases, and the index's answers
// against a plain reading of every record as the rule says, while the index
// is caught up, behind, rolled back, migrated into an older store and rebuilt.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "platform/dispatch.h"
#include "store/app_delegate_shared.h"
#include "store/reader_text.h"
#include "store/search_fold.h"
#include "store/search_index.h"
#include "store/store.h"
#include "tests/support/test_env.h"

namespace zintar {
namespace {

TEST(SearchFold, FoldsCaseAndAccentsTheSameWayOnBothSides) {
    const std::pair<std::string, std::string> cases[] = {
        {"JOSÉ Álvarez", "jose alvarez"},
        {"Straße", "strasse"},  // full case folding: ß is ss
        {"STRASSE", "strasse"},
        {"İstanbul", "istanbul"},
        {"ΣΊΣΥΦΟΣ", "σισυφοσ"},
        {"e\xcc\x81t\xc3\xa9", "ete"},  // a combining accent and a composed one
        {"ﬁle", "file"},
        {"東京 📡", "東京 📡"},
        {"a\xff"
         "b",
         "a\xef\xbf\xbd"
         "b"},  // a byte that is not UTF-8 counts as U+FFFD
        {std::string("a\0b", 3),
         "a\xef\xbf\xbd"
         "b"},
        {"50% a_b \"q\"", "50% a_b \"q\""},
    };
    for (const auto& [text, folded] : cases) EXPECT_EQ(foldForSearch(text), folded) << text;
    // Plain ASCII takes a short way: it must agree with the long one (taken when the
    // text holds anything else).
    std::string ascii;
    for (int c = 1; c < 128; ++c) ascii.push_back(static_cast<char>(c));
    EXPECT_EQ(foldForSearch(ascii + "é"), foldForSearch(ascii) + "e");
    EXPECT_EQ(foldedLength("strasse σ東📡"), 11u);
}

// Takes the search index out of a closed store, as a store from before it was.
void makeOlder(const std::string& path) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const char* sql =
        "DROP TABLE message_search_grams; DROP TABLE search_doc;"
        "DROP TABLE search_pending; DROP TABLE search_state;"
        "DROP INDEX message_date_sent;"
        "DROP TRIGGER search_message_inserted; DROP TRIGGER search_message_changed;"
        "DROP TRIGGER search_message_deleted;"
        "DROP TRIGGER search_body_inserted; DROP TRIGGER search_body_changed;"
        "DROP TRIGGER search_body_deleted;"
        "DROP TRIGGER search_from_address_inserted; DROP TRIGGER search_from_address_changed;"
        "DROP TRIGGER search_from_address_deleted;"
        "DROP TRIGGER search_addressee_inserted; DROP TRIGGER search_addressee_changed;"
        "DROP TRIGGER search_addressee_deleted;"
        "DROP TRIGGER search_cc_addressee_inserted; DROP TRIGGER search_cc_addressee_changed;"
        "DROP TRIGGER search_cc_addressee_deleted;"
        "PRAGMA user_version = 3;";
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
}

struct MessageSpec {
    std::string subject, body, html;
    std::optional<std::pair<std::string, std::string>> from;
    std::vector<std::pair<std::string, std::string>> to, cc, bcc;
    std::optional<double> date;
};

class SearchTest : public ::testing::Test {
  protected:
    void SetUp() override { open(Store::OpenOutcome::Opened); }
    std::string path() const { return data.supportDir() + "/zintar.sqlite"; }
    void open(Store::OpenOutcome expected) {
        store.reset();
        auto r = Store::open(path());
        ASSERT_EQ(r.outcome, expected) << r.error;
        store = std::move(r.store);
    }

    Message_zintar add(const MessageSpec& spec) {
        Store& s = *store;
        Message_zintar m = s.insertMessage();
        if (!spec.subject.empty()) m.setSubjectLine(spec.subject);
        if (!spec.body.empty()) m.setMessageBody(spec.body);
        if (!spec.html.empty()) m.setMessageBodyHTML(spec.html);
        if (spec.date) m.setDateSent(Date{*spec.date});
        if (spec.from) {
            fromAddress f = s.insertFromAddress();
            f.setName(spec.from->first);
            f.setEmailAddress(spec.from->second);
            m.setFromAddressee(f);
        }
        for (const auto& [name, address] : spec.to) {
            addressee a = s.insertAddressee();
            a.setName(name);
            a.setEmailAddress(address);
            m.addAddressesObject(a);
        }
        auto addCc = [&](const auto& list, bool bcc) {
            for (const auto& [name, address] : list) {
                ccAddressee a = s.insertCcAddressee();
                a.setName(name);
                a.setEmailAddress(address);
                if (bcc) a.setIsBCCAddress(true);
                m.addCcAddressesObject(a);
            }
        };
        addCc(spec.cc, false);
        addCc(spec.bcc, true);
        return m;
    }

    // The rule read plainly: every record of each kind, folded, tested for the text.
    // The records are read once per state of the store.
    struct RuleReader {
        struct Record {
            RowId message;
            int part;  // 0 subject, 1 recipients, 2 sender, 3 body
            std::vector<std::string> folded;
        };
        std::vector<Record> records;
        std::map<RowId, std::optional<double>> dates;

        explicit RuleReader(Store& store) {
            auto fold = [](const std::vector<std::string>& raw) {
                std::vector<std::string> out;
                for (const auto& v : raw)
                    if (!v.empty()) out.push_back(foldForSearch(v));
                return out;
            };
            auto addRecord = [&](const auto& r, int part) {
                if (r.message())
                    records.push_back(
                        {r.message().rowId(), part, fold({r.name(), r.emailAddress()})});
            };
            for (const auto& r : store.fetchAllFromAddresses()) addRecord(r, 2);
            for (const auto& r : store.fetchAllAddressees()) addRecord(r, 1);
            for (const auto& r : store.fetchAllCcAddressees()) addRecord(r, 1);
            for (const auto& m : store.fetchAllMessages()) {
                records.push_back({m.rowId(), 0, fold({m.subjectLine()})});
                // The body the reader shows: the HTML page's text when there is a page.
                const std::string html = m.messageBodyHTML();
                records.push_back(
                    {m.rowId(), 3, fold({html.empty() ? m.messageBody() : readerText(html)})});
                auto d = m.dateSent();
                dates[m.rowId()] = d ? std::optional<double>(d->secondsSince1970) : std::nullopt;
            }
        }
        std::vector<RowId> search(const std::string& text, const SearchScope& scope) const {
            const std::string q = foldForSearch(text);
            if (q.empty()) return {};
            const bool on[] = {scope.subject, scope.recipients, scope.sender, scope.body};
            std::set<RowId> hits;
            for (const auto& r : records) {
                if (!on[r.part]) continue;
                for (const auto& v : r.folded)
                    if (v.find(q) != std::string::npos) hits.insert(r.message);
            }
            std::vector<std::pair<std::optional<double>, RowId>> dated;
            for (RowId id : hits) dated.emplace_back(dates.at(id), id);
            std::sort(dated.begin(), dated.end());
            std::vector<RowId> out;
            for (const auto& d : dated) out.push_back(d.second);
            return out;
        }
    };
    std::vector<RowId> byTheRule(const std::string& text, const SearchScope& scope) {
        return RuleReader(*store).search(text, scope);
    }

    std::vector<std::string> subjects(const std::vector<RowId>& ids) {
        std::vector<std::string> out;
        for (RowId id : ids) out.push_back(Message_zintar(store.get(), id).subjectLine());
        return out;
    }

    test::TempDataDir data;
    std::unique_ptr<Store> store;
};

SearchScope only(int part) {
    SearchScope s{false, false, false, false};
    bool* parts[] = {&s.subject, &s.recipients, &s.sender, &s.body};
    *parts[part] = true;
    return s;
}

TEST_F(SearchTest, AcceptanceCases) {
    Message_zintar parent = add({"Crew list", "see the attached list", "", {}, {}, {}, {}, 30});
    Message_zintar attached = add({"Attached roster", "names and ranks", "", {}, {}, {}, {}, 31});
    parent.addRfcmessagesObject(attached);
    add({"Hola", "", "", std::pair{"José Álvarez", "jalvarez@example.es"}, {}, {}, {}, 10});
    add({"Treffen in der Straße", "", "", {}, {}, {}, {}, 11});
    add({"Sale", "now 50% off", "", {}, {}, {}, {}, 12});
    add({"Runs", "tomo and omor and morrow", "", {}, {}, {}, {}, 18});
    add({"Figures", "500 items, 50 percent", "<p>5_0 a%b</p>", {}, {}, {}, {}, 13});
    add({"Weather report", "the weather is fine", "", {}, {}, {}, {}, 14});
    add({"Ship",
         "",
         "",
         std::pair{"", "captain@example.org"},
         {{"Ann Walker", "ann@example.org"}},
         {{"Bob", "bob@example.net"}},
         {{"Hidden Harbourmaster", "hm@port.example"}},
         15});
    add({"Undated note", "weather tomorrow", "", {}, {}, {}, {}, std::nullopt});
    // Values of one part side by side: nothing is found across two of them.
    add({"Two values", "qj", "", std::pair{"Ky", "Lo"}, {{"Wx", "Yq"}, {"Zu", "Vo"}}, {}, {}, 16});
    // An HTML body: its text is searched, not its markup nor the plain body beside it.
    add({"Page",
         "plain part only",
         "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\r\n<html>\r\n"
         "<head>\r\n<meta http-equiv=\"Content-Type\" content=\"text/html; "
         "charset=ISO-8859-1\">\r\n<style>p{margin:0}</style>\r\n</head>\r\n<body><p>Estimated "
         "time of\r\n   arrival</p><div class='attachment'><div class='fileLink'>plan.pdf</div>"
         "</div><a href=\"xxxx://eta.example/\">Fish &amp; chips</a>&nbsp;at&#160;the "
         "caf&eacute;<!-- hidden remark --><script>var secret;</script></body></html>",
         {},
         {},
         {},
         {},
         17});
    ASSERT_TRUE(store->save());
    ASSERT_EQ(store->searchIndexBacklog(), 0);

    struct Case {
        const char* text;
        SearchScope scope;
        std::vector<std::string> subjects;
    } cases[] = {
        {"JOSE", {}, {"Hola"}},
        {"jose", only(2), {"Hola"}},
        {"álv", {}, {"Hola"}},
        {"strasse", {}, {"Treffen in der Straße"}},
        {"STRASSE", only(0), {"Treffen in der Straße"}},
        {"straße", {}, {"Treffen in der Straße"}},
        {"50%", {}, {"Sale"}},
        {"%", {}, {"Sale", "Figures"}},
        {"_", {}, {"Figures"}},
        {"5_0", {}, {"Figures"}},
        {"a%b", {}, {"Figures"}},
        // Subject and body both hold it, the undated message comes first.
        {"weather", {}, {"Undated note", "Weather report"}},
        {"roster", {}, {"Attached roster"}},
        {"ranks", only(3), {"Attached roster"}},
        {"harbourmaster", only(1), {"Ship"}},
        {"bob@", only(1), {"Ship"}},
        {"captain", only(2), {"Ship"}},
        {"captain", only(1), {}},
        {"ann", only(2), {}},
        {"weather", only(3), {"Undated note", "Weather report"}},
        {"weather", only(0), {"Weather report"}},
        {"weather", {false, true, true, false}, {}},
        {"weather", {false, false, false, false}, {}},
        {"qj", {}, {"Two values"}},
        {"jv", {}, {}},
        {"qjv", {}, {}},
        {"yl", {}, {}},
        {"xy", {}, {}},
        {"wxy", {}, {}},
        {"qz", {}, {}},
        {"yqzu", {}, {}},
        // Every run of three of the text, but not the text.
        {"tomorrow", only(3), {"Undated note"}},
        // The page's text, as the reader shows it.
        {"arrival", {}, {"Page"}},
        {"time of arrival", only(3), {"Page"}},
        {"plan.pdf", {}, {"Page"}},
        {"fish & chips", {}, {"Page"}},
        {"chips at the cafe", {}, {"Page"}},
        // Its markup, head, link targets, comments and scripts, and the plain body beside it.
        {"charset", {}, {}},
        {"ETA", {}, {}},
        {"margin", {}, {}},
        {"fileLink", {}, {}},
        {"amp", only(3), {}},
        {"hidden remark", {}, {}},
        {"secret", {}, {}},
        {"plain part", {}, {}},
        {"<p>", {}, {}},
        {"", {}, {}},
        {"\xcc\x81", {}, {}},  // a lone accent folds to nothing
    };
    for (const auto& c : cases) {
        EXPECT_EQ(subjects(searchMessages(*store, c.text, c.scope)), c.subjects) << c.text;
    }
    add({"Nowhere", "kept in no mailbox", "", {}, {}, {}, {}, 40});
    ASSERT_TRUE(store->save());
    EXPECT_EQ(subjects(searchMessages(*store, "no mailbox", {})),
              std::vector<std::string>{"Nowhere"});
}

// Texts that put the index's query syntax, quotes and SQL in the way, and texts
// that would join two values of one part.
const char* kAwkwardTexts[] = {
    "\"",
    "\"\"",
    "\" OR \"",
    "' OR 1=1 --",
    "; DROP TABLE message;",
    "*",
    "a*",
    "NEAR(a b)",
    "{subject}:",
    "subject:x",
    "^ann",
    "-",
    "OR",
    "AND NOT",
    ":",
    "org\x1f"
    "bob",
    "\x1f",
    "orgbob",
    "gbo",
    "gb",
    "e@",
    "%_",
    "\xff",
    "a\xcc\x81",
    "📡s",
};

TEST_F(SearchTest, TheIndexGivesExactlyTheHitsOfTheRule) {
    std::mt19937 rng(20261217);
    const std::vector<std::string> pieces = {
        "José Álvarez",
        "STRASSE",
        "Straße",
        "İstanbul",
        "ΣΊΣΥΦΟΣ",
        "東京都",
        "📡 satellite",
        "50% off",
        "5_0",
        "\"quoted\"",
        "NEAR(x y)",
        "OR AND",
        "e\xcc\x81t\xc3\xa9",
        "ann@example.org",
        "bob",
        "x\x1fy",
        "bad\xffutf",
        "{body}:",
        "weather",
        "harbour",
        "tomorrow",
        "crew",
        "<b>bold</b>",
        "a*b",
    };
    auto pick = [&] { return pieces[rng() % pieces.size()]; };
    auto phrase = [&] {
        std::string s;
        for (int n = static_cast<int>(rng() % 4); n >= 0; --n) s += pick() + " ";
        return s;
    };
    auto person = [&] { return std::pair{phrase(), pick()}; };
    std::vector<Message_zintar> messages;
    for (int i = 0; i < 60; ++i) {
        MessageSpec spec;
        if (rng() % 5) spec.subject = phrase();
        if (rng() % 4) spec.body = phrase() + phrase();
        if (rng() % 3 == 0) spec.html = "<p>" + phrase() + "</p>";
        if (rng() % 6) spec.from = person();
        for (int k = static_cast<int>(rng() % 3); k > 0; --k) spec.to.push_back(person());
        for (int k = static_cast<int>(rng() % 2); k > 0; --k) spec.cc.push_back(person());
        if (rng() % 4 == 0) spec.bcc.push_back(person());
        if (rng() % 7) spec.date = static_cast<double>(rng() % 20);
        messages.push_back(add(spec));
    }
    // The texts looked for: pieces of the stored values (1 to 8 characters, some in
    // capitals), and the awkward ones.
    std::vector<std::string> texts(std::begin(kAwkwardTexts), std::end(kAwkwardTexts));
    for (const auto& p : pieces) {
        for (std::size_t len : {1, 2, 3, 5, 8}) {
            const std::string folded = foldForSearch(p);
            // Cut the folded text at character boundaries.
            std::vector<std::size_t> starts;
            for (std::size_t i = 0; i < folded.size(); ++i)
                if ((static_cast<unsigned char>(folded[i]) & 0xC0) != 0x80) starts.push_back(i);
            starts.push_back(folded.size());
            if (len + 1 > starts.size()) continue;
            const std::size_t at = rng() % (starts.size() - len);
            std::string piece = folded.substr(starts[at], starts[at + len] - starts[at]);
            texts.push_back(piece);
            std::string upper = piece;
            for (char& c : upper)
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            texts.push_back(upper);
        }
        texts.push_back(p);
    }
    const std::vector<SearchScope> scopes = {{}, only(0), only(1), only(2), only(3)};
    auto compareAll = [&](const char* state) {
        const RuleReader rule(*store);
        for (const auto& t : texts) {
            for (const auto& scope : scopes) {
                ASSERT_EQ(searchMessages(*store, t, scope), rule.search(t, scope))
                    << state << ", text \"" << t << "\", scope " << scope.subject
                    << scope.recipients << scope.sender << scope.body;
            }
        }
    };

    ASSERT_TRUE(store->save());
    ASSERT_EQ(store->searchIndexBacklog(), 0);
    compareAll("caught up");
    SearchStats stats;
    searchMessages(*store, "weather", {}, &stats);
    EXPECT_TRUE(stats.usedIndex);
    EXPECT_EQ(stats.messagesRead, 0u) << "the index answers without reading any message";

    // Changes the index has not taken yet: texts changed, addresses moved, removed
    // and added, messages deleted and added.
    messages[0].setSubjectLine("Straße nach İstanbul");
    messages[1].setMessageBody("");
    messages[2].setMessageBodyHTML("<i>harbour</i>");
    if (auto f = messages[3].fromAddressee()) f.setName("Renamed Sender");
    if (auto to = messages[4].addresses(); !to.empty()) to[0].setMessage(messages[5]);
    if (auto cc = messages[6].ccAddresses(); !cc.empty()) store->deleteObject(cc[0]);
    store->deleteObject(messages[7]);
    add({"new weather", "harbour", "", std::pair{"Álvarez", "new@example.org"}, {}, {}, {}, 3});
    const std::int64_t behind = store->searchIndexBacklog();
    ASSERT_GT(behind, 0);
    compareAll("behind");
    searchMessages(*store, "weather", {}, &stats);
    EXPECT_EQ(stats.messagesRead, static_cast<std::size_t>(behind)) << "only what changed is read";

    ASSERT_TRUE(store->rollback());
    compareAll("rolled back");

    messages[8].setSubjectLine("crew harbour");
    store->deleteObject(messages[9]);
    ASSERT_TRUE(store->save());
    EXPECT_EQ(store->searchIndexBacklog(), 0);
    compareAll("saved");
}

// A search is found newest first, a stretch at a time: every step's hits are in the list's
// order and part of the answer, those it says are final are the answer's newest, and the end
// is the whole answer, with changes the index has not taken, deleted messages and messages
// whose date does not follow their arrival among them.
TEST_F(SearchTest, ACursorFindsTheNewestFirstAndTheWholeAnswerInTheEnd) {
    std::vector<Message_zintar> all;
    for (int i = 0; i < 700; ++i) {
        MessageSpec spec;
        spec.subject = "note " + std::to_string(i);
        spec.body = i % 50 == 0 ? "a rare word and common words" : "common words only";
        if (i % 7 == 0) spec.html = "<p>common <b>page</b></p>";
        if (i % 97) spec.date = 1000.0 + i;
        if (i == 5) spec.date = 5000;  // dated after everything that came later
        if (i == 690) spec.date = 10;
        all.push_back(add(spec));
    }
    ASSERT_TRUE(store->save());
    while (store->indexForSearch(1000) > 0) {
    }
    // What the index has not taken: changed, deleted and new messages.
    for (int i = 600; i < 640; i += 2) all[i].setSubjectLine("changed, rare now");
    for (int i = 641; i < 660; i += 3) store->deleteObject(all[i]);
    for (int i = 0; i < 5; ++i) add({"late rare note", "", "", {}, {}, {}, {}, 2000.0 + i});
    ASSERT_GT(store->searchIndexBacklog(), 0);

    for (const char* text : {"common", "rare", "note 6", "page", "e", "zz"}) {
        const std::vector<RowId> answer = byTheRule(text, {});
        SearchCursor cursor(*store, text, {});
        int steps = 0;
        while (!cursor.advance(0, 20)) {
            ++steps;
            const std::vector<RowId> found = cursor.hits();
            // In the list's order and part of the answer.
            std::vector<std::size_t> at;
            for (RowId id : found) {
                auto it = std::find(answer.begin(), answer.end(), id);
                ASSERT_NE(it, answer.end()) << text;
                at.push_back(static_cast<std::size_t>(it - answer.begin()));
            }
            ASSERT_TRUE(std::is_sorted(at.begin(), at.end())) << text;
            const std::size_t settled = cursor.settled();
            ASSERT_LE(settled, found.size());
            ASSERT_TRUE(std::equal(found.end() - static_cast<std::ptrdiff_t>(settled), found.end(),
                                   answer.end() - static_cast<std::ptrdiff_t>(settled)))
                << text << ": what is final is the newest of the answer";
        }
        EXPECT_EQ(cursor.hits(), answer) << text;
        EXPECT_EQ(cursor.settled(), answer.size());
        if (answer.size() > 100) {
            EXPECT_GT(steps, 2) << text << " was found in stretches";
        }
    }
}

// The newest screenful of a common word is found without taking the store whole.
TEST_F(SearchTest, TheNewestHitsComeWithoutTakingEveryMessage) {
    for (int i = 0; i < 2000; ++i)
        add({"report " + std::to_string(i), "weather fair", "", {}, {}, {}, {}, 1.0 * i});
    ASSERT_TRUE(store->save());
    while (store->indexForSearch(1000) > 0) {
    }
    for (const char* text : {"w", "we", "weather", "report 1"}) {
        SearchCursor cursor(*store, text, {});
        EXPECT_FALSE(cursor.advance(1e6, 20)) << text;
        ASSERT_GE(cursor.settled(), 20u) << text;
        EXPECT_LT(cursor.count(), 300u) << text;
        const std::vector<RowId> answer = byTheRule(text, {});
        const std::vector<RowId> found = cursor.hits();
        EXPECT_TRUE(std::equal(found.end() - 20, found.end(), answer.end() - 20)) << text;
    }
}

// Most of the indexed messages deleted (a Trash emptied): the index is built anew for those
// left instead of taking each deleted one out, in the other set of tables, the old one cleared
// a bounded step at a time (never emptied in one step); the messages left are noted a stretch
// at a time, and searches stay exact meanwhile, across a restart and changes. A second rebuild
// goes back to the first set.
TEST_F(SearchTest, AnIndexOfMostlyDeletedMessagesIsBuiltAnew) {
    const auto rows = [&](const std::string& table) {
        return store->db().queryInt(("SELECT count(*) FROM " + table).c_str());
    };
    const auto exact = [&](const char* text) {
        EXPECT_EQ(searchMessages(*store, text, {}), byTheRule(text, {})) << text;
    };
    std::vector<Message_zintar> kept;
    for (const auto& [oldDoc, newDoc] :
         {std::pair<std::string, std::string>{"search_doc", "search_doc_2"},
          {"search_doc_2", "search_doc"}}) {
        SCOPED_TRACE(newDoc);
        const std::string oldData =
            oldDoc == "search_doc" ? "message_search_grams_data" : "message_search_grams_2_data";
        std::vector<Message_zintar> doomed;
        for (int i = 0; i < 1100; ++i)
            doomed.push_back(
                add({"trashed weather " + std::to_string(i), "", "", {}, {}, {}, {}, 1.0 * i}));
        while (kept.size() < 200)
            kept.push_back(add({"kept weather", "", "", {}, {}, {}, {}, 2000.0 + kept.size()}));
        ASSERT_TRUE(store->save());
        while (store->indexForSearch(1000) > 0 || store->searchIndexClearing()) {
        }
        for (auto& m : doomed) store->deleteObject(m);
        ASSERT_TRUE(store->save());
        EXPECT_EQ(store->searchIndexBacklog(), 1100 - Store::kSearchIndexPerSave);
        exact("weather");
        const std::int64_t oldDocs = rows(oldDoc).value_or(0);
        // A step with a tiny budget: the new index is started, the old one left whole (which
        // is all that step does), then cleared a bounded piece a step.
        EXPECT_EQ(store->indexForSearch(50, 1e-12), static_cast<std::int64_t>(kept.size()))
            << "built anew: those left wait";
        EXPECT_TRUE(store->searchIndexClearing());
        EXPECT_EQ(rows(newDoc), 0);
        EXPECT_GE(rows(oldDoc).value_or(0), oldDocs - 64);
        exact("weather");
        exact("kept");
        // Restarted before the messages left are noted: it goes on.
        open(Store::OpenOutcome::Opened);
        for (auto& m : kept) m = Message_zintar(store.get(), m.rowId());
        exact("weather");
        std::int64_t before = rows(oldDoc).value_or(0);
        for (int step = 0; step < 3; ++step) {
            store->indexForSearch(50, 1e-12);
            const std::int64_t now = rows(oldDoc).value_or(0);
            EXPECT_LT(now, before);
            EXPECT_GE(now, before - 64);
            before = now;
        }
        // Changed and added while they are noted.
        kept[0].setSubjectLine("kept sunshine");
        kept.push_back(add({"kept weather", "", "", {}, {}, {}, {}, 3000.0}));
        ASSERT_TRUE(store->save());
        exact("weather");
        exact("sunshine");
        while (store->indexForSearch(50, 0.001) > 0 || store->searchIndexClearing()) {
        }
        EXPECT_FALSE(rows(oldDoc).has_value()) << "the old index is gone";
        EXPECT_FALSE(rows(oldData).has_value());
        EXPECT_EQ(rows(newDoc), static_cast<std::int64_t>(kept.size()));
        SearchStats stats;
        EXPECT_TRUE(searchMessages(*store, "trashed", {}, &stats).empty());
        EXPECT_EQ(stats.indexedChecked, 0u) << "nothing of the deleted messages is left";
        EXPECT_EQ(stats.messagesRead, 0u) << "nothing is left to read whole";
        exact("weather");
        exact("sunshine");
        kept[0].setSubjectLine("kept weather");
        ASSERT_TRUE(store->save());
    }
}

// A store of the layout before the index: the index is made at the next open and
// filled in the background; searches are exact meanwhile; the next open builds nothing.
TEST_F(SearchTest, AnOlderStoreGetsItsIndexOnceAndSearchesStayExact) {
    for (int i = 0; i < 80; ++i)
        add({"Report " + std::to_string(i),
             i % 2 ? "Straße" : "weather",
             "",
             {},
             {},
             {},
             {},
             static_cast<double>(i)});
    ASSERT_TRUE(store->save());
    store.reset();
    makeOlder(path());
    open(Store::OpenOutcome::Migrated);
    EXPECT_EQ(store->db().queryInt("PRAGMA user_version"), Store::kSchemaVersion);
    EXPECT_TRUE(store->searchIndexUsable());
    EXPECT_EQ(store->searchIndexBacklog(), 80);
    EXPECT_FALSE(store->hasChanges());
    EXPECT_EQ(searchMessages(*store, "STRASSE", {}).size(), 40u);
    EXPECT_EQ(searchMessages(*store, "ss", {}), byTheRule("ss", {}));

    EXPECT_EQ(store->indexForSearch(50), 30);
    EXPECT_EQ(searchMessages(*store, "weather", {}), byTheRule("weather", {}));
    // A budget spent at once still takes one message per step.
    EXPECT_EQ(store->indexForSearch(50, 1e-12), 29);
    EXPECT_EQ(searchMessages(*store, "weather", {}), byTheRule("weather", {}));
    EXPECT_EQ(store->indexForSearch(50), 0);
    EXPECT_FALSE(store->hasChanges());
    SearchStats stats;
    EXPECT_EQ(searchMessages(*store, "report 7", {}, &stats), byTheRule("report 7", {}));
    EXPECT_EQ(stats.messagesRead, 0u);

    open(Store::OpenOutcome::Opened);
    EXPECT_EQ(store->searchIndexBacklog(), 0) << "built once";

    // Folded by another rule (another Unicode version): built again, exact meanwhile.
    store->db().exec("UPDATE search_state SET value = 'an older rule' WHERE key = 'version'");
    ASSERT_TRUE(store->save());
    open(Store::OpenOutcome::Opened);
    EXPECT_EQ(store->searchIndexBacklog(), 80);
    EXPECT_EQ(searchMessages(*store, "report 1", {}), byTheRule("report 1", {}));
    EXPECT_EQ(store->indexForSearch(1000), 0);
    EXPECT_EQ(searchMessages(*store, "report 1", {}), byTheRule("report 1", {}));
}

// Searches again after dates changed: new dates, new messages and a rollback each show in
// the next answer's order.
TEST_F(SearchTest, ARepeatedSearchFollowsChangedDates) {
    std::vector<Message_zintar> all;
    for (int i = 0; i < 600; ++i)
        all.push_back(add({"note " + std::to_string(i), "", "", {}, {}, {}, {}, 1000.0 - i}));
    ASSERT_TRUE(store->save());
    auto same = [&](const char* state) {
        for (const char* text : {"note", "note 5", "note 59"})
            EXPECT_EQ(searchMessages(*store, text, {}), byTheRule(text, {})) << state << ": " << text;
    };
    same("first");
    all[10].setDateSent(Date{5000});
    all[20].setDateSent(std::nullopt);
    same("changed dates");
    add({"note late", "", "", {}, {}, {}, {}, 1.0});
    same("a new message");
    ASSERT_TRUE(store->rollback());
    same("rolled back");
    all[30].setDateSent(Date{-1});
    ASSERT_TRUE(store->save());
    same("saved");
}

// Unsaved changes are not committed by the background indexing.
TEST_F(SearchTest, IndexingInTheBackgroundWaitsForUnsavedChanges) {
    for (int i = 0; i < 3; ++i) add({"m" + std::to_string(i), "", "", {}, {}, {}, {}, 1.0 * i});
    EXPECT_EQ(store->indexForSearch(10), 3) << "nothing while changes are unsaved";
    ASSERT_TRUE(store->save());
    EXPECT_EQ(store->searchIndexBacklog(), 0);
    add({"m3", "", "", {}, {}, {}, {}, 3});
    ASSERT_TRUE(store->rollback());
    EXPECT_EQ(store->searchIndexBacklog(), 0);
    EXPECT_EQ(subjects(searchMessages(*store, "m", only(0))),
              (std::vector<std::string>{"m0", "m1", "m2"}));
}

// The index's steps are not the caller's changes and are not committed one by one: the next
// save takes them along, a rollback drops them (they are done again), and a step commits
// alone once the index has caught up. Closing the store keeps them.
TEST_F(SearchTest, IndexStepsWaitForTheNextCommit) {
    for (int i = 0; i < Store::kSearchIndexPerSave + 100; ++i)
        add({"m" + std::to_string(i), "", "", {}, {}, {}, {}, 1.0 * i});
    ASSERT_TRUE(store->save());
    store->setIndexCommitInterval(std::chrono::hours(1));
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path().c_str(), &other), SQLITE_OK);
    auto committedBacklog = [&] {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(other, "SELECT count(*) FROM search_pending", -1, &st, nullptr);
        const int n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
        sqlite3_finalize(st);
        return n;
    };
    EXPECT_EQ(committedBacklog(), 100);

    EXPECT_EQ(store->indexForSearch(10), 90);
    EXPECT_EQ(store->indexForSearch(10), 80);
    EXPECT_FALSE(store->hasChanges());
    EXPECT_EQ(committedBacklog(), 100);
    EXPECT_EQ(searchMessages(*store, "m1", {}), byTheRule("m1", {}));

    add({"late", "", "", {}, {}, {}, {}, 0});
    EXPECT_EQ(store->indexForSearch(10), 81) << "nothing while changes are unsaved";
    ASSERT_TRUE(store->rollback());
    EXPECT_EQ(store->searchIndexBacklog(), 100);
    EXPECT_EQ(searchMessages(*store, "m1", {}), byTheRule("m1", {}));

    EXPECT_EQ(store->indexForSearch(10), 90);
    add({"late", "", "", {}, {}, {}, {}, 0});
    ASSERT_TRUE(store->save());
    EXPECT_EQ(committedBacklog(), 90 - Store::kSearchIndexPerSave + 1);

    EXPECT_EQ(store->indexForSearch(10), 17);
    EXPECT_EQ(committedBacklog(), 27);
    open(Store::OpenOutcome::Opened);
    EXPECT_EQ(store->searchIndexBacklog(), 17);
    while (store->indexForSearch(5) > 0) {
    }
    EXPECT_EQ(committedBacklog(), 0);
    EXPECT_EQ(searchMessages(*store, "m1", {}), byTheRule("m1", {}));
    sqlite3_close(other);
}

// The program's hub fills an older store's index on the main queue, a few messages at a
// time, and searches are exact all along.
TEST(SearchIndexing, TheHubFillsTheIndexOfAnOlderStoreInTheBackground) {
    test::TempDataDir data;
    std::string path;
    {
        AppDelegate_Shared hub;
        Store& s = *hub.managedObjectContext();
        path = s.path();
        for (int i = 0; i < 100; ++i) {
            Message_zintar m = s.insertMessage();
            m.setSubjectLine("Report " + std::to_string(i));
            m.setDateSent(Date{1.0 * i});
        }
        ASSERT_TRUE(s.save());
    }
    makeOlder(path);
    AppDelegate_Shared hub;
    Store& s = *hub.managedObjectContext();
    EXPECT_EQ(hub.storeOpenOutcome(), Store::OpenOutcome::Migrated);
    EXPECT_EQ(s.searchIndexBacklog(), 100);
    EXPECT_EQ(searchMessages(s, "report 4", {}).size(), 11u);
    ASSERT_TRUE(runMainLoopUntil([&] { return s.searchIndexBacklog() == 0; }, 60));
    SearchStats stats;
    EXPECT_EQ(searchMessages(s, "report 4", {}, &stats).size(), 11u);
    EXPECT_EQ(stats.messagesRead, 0u);
    EXPECT_FALSE(s.hasChanges());
}

}  // namespace
}  // namespace zintar
