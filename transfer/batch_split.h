#pragma once
// The split of a received batch ("inbound.Mail") into one mail file per
// message. The file starts with the message list: "<id> <length>" lines joined
// by "\r\n", ended by "\r\n\r\n"; the messages follow back to back in the
// list's order.
//
// The list comes from the server and is checked whole before any file is
// written: every entry needs an identifier and a decimal length, and the
// lengths must fit in the bytes that follow the list. Identifiers become file
// names only as safe single components, and a name that is taken already gets
// a free one by exclusive create, so nothing in the folder is ever replaced.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zintar::inbound {

struct MessageListEntry {
    std::string identifier;
    std::uint64_t length = 0;
    std::uint64_t offset = 0;  // from the start of the file
};

// Longest message list read while looking for its end.
inline constexpr std::size_t kMaxMessageListBytes = 4u << 20;

// The checked list of the file at `path`, or none with the reason. A line
// shorter than 4 characters ends the list (the entries before it stand).
std::optional<std::vector<MessageListEntry>> findMessageList(const std::string& path,
                                                             std::string* why = nullptr);

// The identifier as a single safe file-name component: bytes outside
// [A-Za-z0-9._+=@-] become "_", a leading dot becomes "_", at most 120 bytes;
// "message" when nothing is left.
std::string safeFileStem(const std::string& identifier);

// Writes bytes [offset, offset + length) of the open file `fd` to
// "<dir>/<stem>.eml", or, when that name is taken, to "<dir>/<stem>-<n>.eml"
// with a random n from 0 to 999999 (tried again until a free one is found).
// The file is written under a hidden name and linked into place, so the import
// never sees half of it. Returns the name written, or none with the reason.
std::optional<std::string> writeEML(const std::string& dir, const std::string& identifier, int fd,
                                    std::uint64_t offset, std::uint64_t length,
                                    std::string* why = nullptr);

// Splits the file at `path` into mail files in `dir`. On failure, the files it
// wrote are removed again. `written` receives the names (in list order).
bool divideFile(const std::string& path, const std::string& dir,
                std::vector<std::string>* written = nullptr, std::string* why = nullptr);

}  // namespace zintar::inbound
