#pragma once
// What the composer tests read from a composer: its recipient tokens and the
// order of its fields.
#include <ostream>
#include <string>
#include <vector>

#include "mailui/compose_model.h"

namespace zintar::test {

struct Token {
    std::string name;
    std::string address;
    bool operator==(const Token&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Token& t) {
    return os << "{" << t.name << " <" << t.address << ">}";
}

// The recipient tokens of every field with the tag, in order.
inline std::vector<Token> tokens(const ComposeModel& model, int tag) {
    std::vector<Token> out;
    for (const auto& a : model.recipients(tag)) out.push_back({a.name().value_or(""), a.address()});
    return out;
}

inline std::vector<int> fieldTags(const ComposeModel& model) {
    std::vector<int> tags;
    for (const auto& f : model.fields()) tags.push_back(f->fieldTag());
    return tags;
}

}  // namespace zintar::test
