#pragma once
// What the rows of a list of found messages show, read for many messages at
// once: one query per screenful of rows, never one per field or per row.
#include <optional>
#include <string>
#include <vector>

#include "store/model.h"

namespace zintar {

struct SearchRow {
    RowId id = 0;
    bool found = false;  // false when the message is gone from the store
    int status = 0;
    std::optional<Date> dateSent;
    std::string subjectLine;
    std::string bodyStart;  // the first characters of messageBody
    bool hasSender = false;
    std::string senderName, senderEmailAddress;  // of the sender `fromAddressee` returns
};

// The rows of the messages `ids`, in that order; bodyStart holds at most
// `bodyCharacters` characters.
std::vector<SearchRow> readSearchRows(Store& store, const std::vector<RowId>& ids,
                                      int bodyCharacters);

}  // namespace zintar
