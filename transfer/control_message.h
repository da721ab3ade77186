#pragma once
// Control messages: mail to the service's robot ("mailbot@<domain>") that
// carries a request. Each is written as "<file>.eml" into the outbound folder,
// where the next session's batch picks it up; a newer request under the same
// file name replaces an older one that has not been sent yet. The hub's
// AppDelegate_Shared::sendControlMessage (defined with this module) writes
// them; the helpers below give the subject, text and file name of every
// request the program sends.
#include <string>
#include <string_view>

#include "store/app_delegate_shared.h"
#include "transfer/mime_writer.h"

namespace zintar {

struct ControlRequest {
    std::string subject;
    std::string text;
    std::string file;  // without ".eml"
    int priority = 1;
};

// The incoming size limit in kilobytes: "size <kb>" as subject and text.
ControlRequest inboundSizeLimitRequest(std::int64_t kilobytes);
// SMS notices on for the phone type "Iridium", "Globalstar" or "Isatphone Pro"; false for any
// other type.
bool smsOnRequest(const std::string& accountEmail, const std::string& phoneType,
                  const std::string& phoneNumber, ControlRequest& out);
ControlRequest smsOffRequest();
// Big mail held on the server: drop one message, fetch one message (priority 2), send every
// summary again, drop everything.
ControlRequest deleteBigMailRequest(const std::string& xid);
ControlRequest retrieveBigMailRequest(const std::string& xid);
ControlRequest syncBigMailRequest();
ControlRequest purgeBigMailRequest();
// "Undo BigMail": hold back received mail over the incoming limit.
ControlRequest undoBigMailRequest(std::int64_t inboundKilobytes);

bool sendControlRequest(AppDelegate_Shared& app, const ControlRequest& request);

// The file name (without ".eml") that a request given `name` is stored under: one path
// component of letters, digits, "_", "@", "+" and "-". Any other character becomes "_";
// when anything had to change, or the name is empty, too long or looks like one of the
// batch builder's temporary mail files ("temp<number>"), a short hash of the original
// name is appended so that different names stay apart. It never holds a ".".
std::string controlMessageFileName(std::string_view name);

// The mail file of a control message: from the account, to "mailbot", with "Forward-Path".
OutgoingMail makeControlMail(const std::string& accountName, const std::string& accountEmail,
                             const std::string& domain, const std::string& subject,
                             const std::string& text, const Date& date);

}  // namespace zintar
