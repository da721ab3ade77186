#include "store/message_rows.h"

#include <unordered_map>

#include "store/store.h"

namespace zintar {

namespace {
// The ids as a JSON array: the query reads them with json_each, so its text stays fixed.
std::string jsonArray(const std::vector<RowId>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(ids[i]);
    }
    return out + "]";
}
}  // namespace

std::vector<MessageRow> readMessageRows(Store& store, const std::vector<RowId>& ids,
                                        bool withRecipients, int bodyCharacters) {
    std::vector<MessageRow> rows(ids.size());
    std::unordered_map<RowId, std::vector<std::size_t>> where;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        rows[i].id = ids[i];
        where[ids[i]].push_back(i);
    }
    if (ids.empty()) return rows;
    const std::string list = jsonArray(ids);
    auto& st = store.db().cached(
        "SELECT m.id, m.status, m.dateSent, m.subjectLine, substr(m.messageBody, 1, ?2), "
        "f.id, f.name, f.emailAddress FROM message m "
        "LEFT JOIN from_address f ON f.id = "
        "(SELECT min(id) FROM from_address WHERE message_id = m.id) "
        "WHERE m.id IN (SELECT value FROM json_each(?1))");
    st.bind(1, list).bind(2, static_cast<std::int64_t>(std::max(0, bodyCharacters)));
    while (st.step()) {
        auto it = where.find(st.int64(0));
        if (it == where.end()) continue;
        for (std::size_t i : it->second) {
            MessageRow& r = rows[i];
            r.found = true;
            r.status = static_cast<int>(st.int64(1));
            if (auto d = st.optReal(2)) r.dateSent = Date{*d};
            r.subjectLine = st.text(3);
            r.bodyStart = st.text(4);
            r.hasSender = !st.isNull(5);
            r.senderName = st.text(6);
            r.senderEmailAddress = st.text(7);
        }
    }
    st.reset();
    if (!withRecipients) return rows;
    auto& to = store.db().cached(
        "SELECT message_id, name, emailAddress FROM addressee "
        "WHERE message_id IN (SELECT value FROM json_each(?1)) ORDER BY message_id, id");
    to.bind(1, list);
    while (to.step()) {
        auto it = where.find(to.int64(0));
        if (it == where.end()) continue;
        for (std::size_t i : it->second) rows[i].recipients.emplace_back(to.text(1), to.text(2));
    }
    to.reset();
    return rows;
}

}  // namespace zintar
