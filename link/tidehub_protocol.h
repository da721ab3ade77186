#pragma once
// The Tidehub access point's control protocol: every message is a 20-byte
// header of five big-endian 32-bit words followed by an ASCII body, and the
// bodies are small XML documents. This file holds the framing, the request
// bodies, the cut of a reply before parsing, the reply readers and the
// documents the dialer sends. It has no state: the dialer (ip_dial_ccp.h)
// decides what to send when and what a reply means for the link.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async_socket.h"

namespace zintar {

// Protocol steps. The number is also the tag of the request's write and of
// the read of its reply.
enum TidehubState : int {
    kAuthStart = 0,
    kAuthCredentials = 1,
    kKillOtherConnections = 2,
    kGetConnectionState = 3,
    kGetDiagnostics = 4,
    kDoDialScript = 5,
    kGetFirewallRules = 6,  // never sent
    kSetFirewallRules = 7,
    kInitFireWall = 8,
    kDoReboot = 9,
    kConnectToNet = 11,
    kStartDisconnecting = 12,
};

inline constexpr std::size_t kReqRespHeaderLength = 20;
// No reply the box sends is anywhere near this; a longer one is broken.
inline constexpr std::size_t kMaxTidehubReply = 64 * 1024;
// The longest credentials source the 64-byte digest block holds.
inline constexpr std::size_t kCredentialsBlockLength = 64;

// The five header words: class, code, 2, result code (0 in a request), body length.
struct ReqRespHeader {
    std::array<std::uint32_t, 5> word{};
    std::uint32_t requestClass() const { return word[0]; }
    std::uint32_t code() const { return word[1]; }
    std::uint32_t resultCode() const { return word[3]; }
    std::uint32_t length() const { return word[4]; }
};

// Swap each word between host and network byte order.
ReqRespHeader ReqRespHeaderToNetOrder(const ReqRespHeader& header);
ReqRespHeader ReqRespHeaderToHostOrder(const ReqRespHeader& header);

// The step's name for logs: "authStart", ...; "Unknown state" for -1, "Unknown" otherwise.
std::string stateString(int state);

// Class and code of a request.
struct TidehubRequestKind {
    std::uint32_t requestClass = 0;
    std::uint32_t code = 0;
    bool operator==(const TidehubRequestKind&) const = default;
};
// nullopt for states that are never sent (6, 10, ...).
std::optional<TidehubRequestKind> requestKind(int state);
// The fixed body of a request; nullopt for the built ones (1, 5, 7) and unknown states.
std::optional<std::string> fixedRequestBody(int state);

// The message on the wire: header (class, code, 2, 0, body length) and body.
Bytes frameRequest(const TidehubRequestKind& kind, std::string_view body);

// The reply's header in host order; nullopt when the reply is shorter than it.
std::optional<ReqRespHeader> replyHeader(const Bytes& reply);

// The reply body ready for the XML parser: the first header removed, and with
// it every later 20 bytes whose first 16 equal the first header's first 16
// (further frames of the same reply), then one 0 byte appended.
Bytes responseData(const Bytes& reply);

// How the reply to a request is read.
struct TidehubReplyRead {
    enum class Kind { Delimiter, Available, Gathered, None };
    Kind kind = Kind::None;
    std::string delimiter;  // for Delimiter
};
TidehubReplyRead replyReadFor(int state);

// --- Reply readers (over the bytes of responseData) -------------------------
// Each field is nullopt when its element is missing or has no text.
struct TidehubInfoReply {
    std::optional<std::string> salt;    // Info/Router/Salt
    std::optional<std::string> hwAddr;  // Info/Router/HWAddr
    std::optional<std::string> first;   // Info/Router/First
};
TidehubInfoReply readInfoReply(const Bytes& body);

// First: "first,a,b" as three decimal integers; nullopt when not well formed.
struct TidehubFirst {
    std::int64_t first = 0;
    std::int64_t a = 0;
    std::int64_t b = 0;
};
std::optional<TidehubFirst> parseFirst(std::string_view text);

struct TidehubStatusReply {
    std::optional<std::string> rebootNeeded;  // Status/Router/RebootNeeded
    std::optional<std::string> connState;     // Status/Interface/ConnState
    std::optional<std::string> devState;      // Status/Interface/DevState
};
TidehubStatusReply readStatusReply(const Bytes& body);

struct TidehubDiagReply {
    std::optional<std::string> ss;  // Diag/Interface, first child's text
    std::optional<std::string> cs;  // Diag/Interface, second child's text
};
TidehubDiagReply readDiagReply(const Bytes& body);

// A Config reply's variables in order, up to the first without content; each
// with its first attribute's value and its text lower-cased.
struct TidehubConfigVar {
    std::string name;
    std::string value;
};
std::vector<TidehubConfigVar> readConfigReply(const Bytes& body);

// The leading decimal integer of a text (after blanks, with a sign), clamped
// to int; 0 when there is none.
int leadingInt(std::string_view text);

// --- Documents the dialer sends ---------------------------------------------
// Text with &, <, >, " and ' escaped for XML.
std::string xmlEscape(std::string_view text);

// The credentials text: the salt followed by the MD5 of the 64-byte block
// (salt, device password, then the filler byte up to 64), in lower-case hex.
enum class CredentialsProblem { None, TooLong, NotAscii };
std::optional<std::string> credentialsText(std::string_view salt, std::string_view password,
                                           std::uint8_t filler, CredentialsProblem* problem);
// "<Auth><Credentials>...</Credentials></Auth>" with the credentials text escaped.
std::string authBody(std::string_view credentials);

// Only the dial characters of a dial number: digits, "+", "*", "#", ",", and
// the pause and wait letters "P", "W" (either case).
std::string dialCharacters(std::string_view number);

struct DialConfiguration {
    bool zintarEdition = true;  // the dialScript variable exists only in that edition
    bool dialNumberOverridden = false;
    std::string dialno;  // already reduced to dial characters
    std::int64_t connectMode = 0;
    bool requireLogin = false;
};
std::string dialConfigurationDocument(const DialConfiguration& config);

// The firewall rules document from the rules file's text: with blocking every
// enabled rule switched off, rule 11 (mail) on and opened for the mail
// server's port, rule 22 on, and the line breaks removed.
std::string firewallRulesDocument(std::string text, bool blocking, int mailPort);

}  // namespace zintar
