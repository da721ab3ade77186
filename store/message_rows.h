#pragma once
// What the rows of a message list show, read for many messages at once: one
// query for the messages with their senders and, when asked, one for their To
// recipients, never a query per field or per row.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/model.h"

namespace zintar {

struct MessageRow {
    RowId id = 0;
    bool found = false;  // false when the message is gone from the store
    int status = 0;
    std::optional<Date> dateSent;
    std::string subjectLine;
    std::string bodyStart;  // the first characters of messageBody
    bool hasSender = false;
    std::string senderName, senderEmailAddress;
    // The To recipients (name, emailAddress) in the order they were added.
    std::vector<std::pair<std::string, std::string>> recipients;
};

// The rows of the messages `ids`, in that order. bodyStart holds at most
// `bodyCharacters` characters; recipients are read only when asked for.
std::vector<MessageRow> readMessageRows(Store& store, const std::vector<RowId>& ids,
                                        bool withRecipients, int bodyCharacters);

}  // namespace zintar
