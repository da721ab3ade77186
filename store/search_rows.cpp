/*
 * Fills one row per requested message with a single statement, however many ids are asked for. The
 * result starts out in the caller's order with only the ids set, and each database row is then
 * copied to the positions its id holds. An id the store does not have keeps found = false and
 * empty fields.
 */
#include "store/search_rows.h"

#include <algorithm>
#include <unordered_map>

#include "store/store.h"

namespace zintar {

std::vector<SearchRow> readSearchRows(Store& store, const std::vector<RowId>& ids,
                                      int bodyCharacters) {
    std::vector<SearchRow> rows(ids.size());
    // An id may be asked for twice but comes back from the query once: for {7, 3, 7}, 7 maps to
    // positions 0 and 2, and both are filled.
    std::unordered_map<RowId, std::vector<std::size_t>> where;
    std::string list = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        rows[i].id = ids[i];
        where[ids[i]].push_back(i);
        if (i) list += ',';
        list += std::to_string(ids[i]);
    }
    list += ']';
    if (ids.empty()) return rows;
    // The ids go in as one JSON array, so the statement's text never changes.
    auto& st = store.db().cached(
        "SELECT m.id, m.status, m.dateSent, m.subjectLine, substr(m.messageBody, 1, ?2), "
        "f.id, f.name, f.emailAddress FROM message m "
        "LEFT JOIN from_address f ON f.id = "
        "(SELECT min(id) FROM from_address WHERE message_id = m.id) "
        "WHERE m.id IN (SELECT value FROM json_each(?1))");
    st.bind(1, list).bind(2, static_cast<std::int64_t>(std::max(0, bodyCharacters)));
    // Rows arrive in no promised order, hence the lookup by id.
    while (st.step()) {
        auto it = where.find(st.int64(0));
        if (it == where.end()) continue;
        for (std::size_t i : it->second) {
            SearchRow& r = rows[i];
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
    return rows;
}

}  // namespace zintar
