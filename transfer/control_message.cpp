/*
 * Builds small command mails to the mailbot and puts them in the outbound folder. The request
 * functions only fill a ControlRequest with subject, text and file name; sendControlRequest passes
 * it to sendControlMessage, which builds the mail, writes it to a temporary file and publishes it
 * under a name from controlMessageFileName. The file name acts as a key: requests with the same
 * one aim at the same outbound path.
 */
#include "transfer/control_message.h"

#include <openssl/sha.h>

#include "platform/log.h"
#include "transfer/outbound_files.h"

namespace zintar {

namespace {

constexpr std::size_t kMaxFileName = 100;

bool isFileNameChar(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '@' || c == '+' || c == '-';
}

// Ten hex digits from the first five bytes of the SHA-256 digest, enough to tell mapped names
// apart while keeping them short.
std::string shortHash(std::string_view s) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), digest);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 5; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

// The text as one log line.
std::string oneLine(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else
            out.push_back(c);
    }
    return out;
}

}  // namespace

// A name made only of allowed characters passes unchanged. One that was mapped, cut, empty or
// shaped like an ordinary message file gets a hash of the full original, so "a/b" and "a?b" stay
// distinct although both map to "a_b". The longest result is 100 + 1 + 10 = 111 characters, and an
// empty name gives the hash alone.
std::string controlMessageFileName(std::string_view name) {
    std::string mapped;
    bool changed = name.empty() || name.size() > kMaxFileName;
    for (unsigned char c : name.substr(0, kMaxFileName)) {
        if (isFileNameChar(c)) {
            mapped.push_back(static_cast<char>(c));
        } else {
            mapped.push_back('_');
            changed = true;
        }
    }
    if (outbound::isMessageFileName(mapped + ".eml")) changed = true;
    if (!changed) return mapped;
    return mapped + (mapped.empty() ? "" : "-") + shortHash(name);
}

OutgoingMail makeControlMail(const std::string& accountName, const std::string& accountEmail,
                             const std::string& domain, const std::string& subject,
                             const std::string& text, const Date& date) {
    OutgoingMail mail;
    mail.from = {accountName, accountEmail + "@" + domain};
    mail.to.push_back({"mailbot", "mailbot@" + domain});
    mail.headers.emplace_back("Forward-Path", "<mailbot@" + domain + ">,");
    mail.subject = subject;
    mail.date = date;
    mail.body = text;
    mail.mimeHeaders = false;  // the robot's mail carries only its own headers
    return mail;
}

bool AppDelegate_Shared::sendControlMessage(const std::string& subject, const std::string& text,
                                            const std::string& file) {
    return sendControlMessage(subject, text, 1, file);
}

bool AppDelegate_Shared::sendControlMessage(const std::string& subject, const std::string& text,
                                            int priority, const std::string& file) {
    log::f("IN SEND COMMAND MESSAGE -->{}<--", oneLine(text));
    OutgoingMail mail = makeControlMail(accountName().value_or(""), accountEmail().value_or(""),
                                        theDomain(), subject, text, Date::now());
    std::string dir = applicationSupportDirectory() + "/outbound";
    std::string target = dir + "/" + controlMessageFileName(file) + ".eml";
    std::string tmp = outbound::temporaryPath(dir);
    std::string error;
    // The target name appears only after the mail is completely written. If either step fails, the
    // temporary file is removed. True means the mail lies in the outbound folder, not that it has
    // been sent.
    if (!writeMailFile(mail, tmp, &error) || !outbound::publish(tmp, target, &error)) {
        outbound::removeFile(tmp);
        log::f("save eml failed, error is {}", error);
        return false;
    }
    log::line("wrote message to file");
    return true;
}

ControlRequest inboundSizeLimitRequest(std::int64_t kilobytes) {
    std::string s = "size " + std::to_string(kilobytes);
    return {s, s, "inboundControlMessage"};
}

// An unlisted phone type returns false and leaves out untouched. For account "joe", type "Iridium"
// and number "12345" the text is "sms joe:IR%12345\r\n".
bool smsOnRequest(const std::string& accountEmail, const std::string& phoneType,
                  const std::string& phoneNumber, ControlRequest& out) {
    std::string code;
    if (phoneType == "Iridium")
        code = "IR";
    else if (phoneType == "Globalstar")
        code = "GB";
    else if (phoneType == "Isatphone Pro")
        code = "IS";
    else
        return false;
    out = {"SMS", "sms " + accountEmail + ":" + code + "%" + phoneNumber + "\r\n",
           "SMSControlMessage"};
    return true;
}

// Uses the same file name as smsOnRequest, so switching on and off share one outbound path.
ControlRequest smsOffRequest() {
    return {"SMS", "sms off\r\n", "SMSControlMessage"};
}

ControlRequest deleteBigMailRequest(const std::string& xid) {
    return {xid, "delete", xid};
}

// Shares its file name with deleteBigMailRequest for the same xid, so both requests for one mail
// aim at one outbound path.
ControlRequest retrieveBigMailRequest(const std::string& xid) {
    return {xid, "retrieve", xid, 2};
}

ControlRequest syncBigMailRequest() {
    return {"sync", "sync", "sync"};
}

ControlRequest purgeBigMailRequest() {
    return {"purge", "purge", "purge"};
}

ControlRequest undoBigMailRequest(std::int64_t inboundKilobytes) {
    std::string s = "move " + std::to_string(inboundKilobytes);
    return {s, s, "purgeInboxControlMessage"};
}

bool sendControlRequest(AppDelegate_Shared& app, const ControlRequest& request) {
    return app.sendControlMessage(request.subject, request.text, request.priority, request.file);
}

}  // namespace zintar
