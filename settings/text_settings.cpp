/*
 * Keeps the phone type, number and switch of the SMS notice in memory, checks the number against
 * the type, and on save stores them and has the service told. load() comes first; after it each
 * edit runs updateSendButton(), which repeats validatePhoneNumber() and so may also turn the
 * switch off. save() compares the stored switch with the one in memory to decide whether a request
 * is needed, and stores the new switch value only once that request is written.
 */
#include "settings/text_settings.h"

#include "platform/user_defaults.h"
#include "transfer/control_message.h"

namespace zintar {

namespace {

constexpr const char* kSMSPhoneTypeKey = "SMSPhoneType";
constexpr const char* kSMSPhoneNumberKey = "SMSPhoneNumber";
constexpr const char* kSMSSwitchSettingKey = "SMSSwitchSetting";

const std::vector<std::string>& serviceTypes() {
    static const std::vector<std::string> types{"Globalstar", "Iridium", "Isatphone Pro"};
    return types;
}

std::size_t countCharacters(const std::string& utf8) {
    std::size_t n = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a two-byte letter such
    // as C3 A9 counts once.
    for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
    return n;
}

bool startsWith(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

}  // namespace

TextSettings::TextSettings(AppDelegate_Shared& hub) : hub_(hub) {}

void TextSettings::load() {
    const auto& defaults = UserDefaults::standard();
    SMSPhoneType_ = defaults.stringForKey(kSMSPhoneTypeKey);
    number_ = defaults.stringForKey(kSMSPhoneNumberKey);
    switchOn_ = defaults.boolForKey(kSMSSwitchSettingKey);
    updateSendButton();
}

int TextSettings::numberOfTypeRows() {
    if (hub_.isZintarEdition()) return static_cast<int>(serviceTypes().size());
    // Asking for the count also chooses the type here, in memory only; save() or a tap on the row
    // stores it.
    isIridium_ = true;
    SMSPhoneType_ = "Iridium";
    return 1;
}

std::string TextSettings::typeForRow(int row) const {
    if (!hub_.isZintarEdition()) return row == 0 ? "Iridium" : std::string();
    const auto& types = serviceTypes();
    return row >= 0 && row < static_cast<int>(types.size()) ? types[row] : std::string();
}

void TextSettings::didSelectTypeRow(int row) {
    const std::string type = typeForRow(row);
    // A row out of range has no name and leaves the stored type alone.
    if (type.empty()) return;
    UserDefaults::standard().setString(kSMSPhoneTypeKey, type);
    SMSPhoneType_ = type;
    updateSendButton();
}

void TextSettings::textDidChange(const std::string& text) {
    number_ = text;
    updateSendButton();
}

void TextSettings::switchDidChange(bool on) {
    switchOn_ = on;
    updateSendButton();
}

bool TextSettings::validatePhoneNumber() {
    if (number_.empty()) {
        switchOn_ = false;
        return true;
    }
    // "8816-0000 0000" becomes "881600000000", 12 characters starting with 8816, which passes for
    // Iridium.
    std::string copy;
    for (char c : number_) {
        if (c != '-' && c != '.' && c != ' ') copy.push_back(c);
    }
    const std::size_t length = countCharacters(copy);
    bool valid = true;
    auto fail = [&](const char* text) {
        // A later check that passes does not clear this text, so it is to be read only after a
        // false result.
        phoneNumberErrorText_ = text;
        valid = false;
    };
    for (char c : copy) {
        if (c < '0' || c > '9') {
            fail("This is not a valid phone number");
            break;
        }
    }
    if (SMSPhoneType_.empty()) fail("Phone type not set");
    if (SMSPhoneType_ == "Iridium" && !(length == 12 && startsWith(copy, "8816")))
        fail("You have entered an invalid Iridium phone number");
    if (SMSPhoneType_ == "Globalstar" && length != 10)
        fail("You have entered an invalid Globalstar phone number");
    if (SMSPhoneType_ == "Isatphone Pro" && !(length == 12 && startsWith(copy, "870")))
        fail("You have entered an invalid Isatphone Pro phone number");
    return valid;
}

void TextSettings::updateSendButton() {
    // The check stands first in the && so that its effects, the error text and the switch turned
    // off for an empty number, happen even with no type chosen.
    saveEnabled_ = validatePhoneNumber() && !SMSPhoneType_.empty();
}

TextSettings::SaveOutcome TextSettings::save() {
    auto& defaults = UserDefaults::standard();
    const bool wasOn = defaults.boolForKey(kSMSSwitchSettingKey);
    if (SMSPhoneType_.empty()) {
        defaults.removeObjectForKey(kSMSPhoneTypeKey);
        switchOn_ = false;
    } else {
        defaults.setString(kSMSPhoneTypeKey, SMSPhoneType_);
    }
    if (!number_.empty()) {
        defaults.setString(kSMSPhoneNumberKey, number_);
    } else {
        defaults.removeObjectForKey(kSMSPhoneNumberKey);
        switchOn_ = false;
    }
    // Off before and off now needs no request. Clearing the number of an active notice leaves
    // wasOn true and switchOn_ false, so an off request goes out; on before and on now sends
    // again, which carries a changed number.
    if (!wasOn && !switchOn_) return SaveOutcome::Closed;

    // The type and number are already stored and stay so on the failure returns below; the stored
    // switch keeps its old value.
    ControlRequest request;
    if (switchOn_) {
        // The number travels as typed, as data: it is never part of a format.
        if (!validatePhoneNumber()) return SaveOutcome::InvalidNumber;
        if (!smsOnRequest(hub_.accountEmail().value_or(""), SMSPhoneType_, number_, request)) {
            phoneNumberErrorText_ = "Phone type not set";  // a type this program does not know
            return SaveOutcome::InvalidNumber;
        }
    } else {
        request = smsOffRequest();
    }
    // The service only learns of the change from this request: without it the stored
    // state would claim what the service does not do.
    if (!sendControlRequest(hub_, request)) return SaveOutcome::RequestFailed;
    defaults.setBool(kSMSSwitchSettingKey, switchOn_);
    if (updateTable_) updateTable_();
    return SaveOutcome::Closed;
}

}  // namespace zintar
