#pragma once
// The logic of the SMS notice screen, without widgets: the phone types of the
// edition, the number check, when Save is offered, and the save that tells
// the service by a control message. The screen (textSettingsVC) is a thin
// view over it.
//
// Main thread only.
#include <functional>
#include <string>
#include <vector>

#include "store/app_delegate_shared.h"

namespace zintar {

class TextSettings {
  public:
    // The hub must outlive this object.
    explicit TextSettings(AppDelegate_Shared& hub);

    // Reads "SMSPhoneType", "SMSPhoneNumber" and "SMSSwitchSetting", then checks the number.
    void load();

    // --- Phone types ------------------------------------------------------------------
    // The service's edition offers "Globalstar", "Iridium" and "Isatphone Pro"; the
    // Tidehub edition "Iridium" only, which each count makes the chosen type.
    int numberOfTypeRows();
    std::string typeForRow(int row) const;
    bool isCheckedRow(int row) const { return typeForRow(row) == SMSPhoneType_; }
    // Stores the row's type at once.
    void didSelectTypeRow(int row);
    const std::string& SMSPhoneType() const { return SMSPhoneType_; }
    bool isIridium() const { return isIridium_; }

    // --- Number and switch ------------------------------------------------------------
    const std::string& number() const { return number_; }
    // The number field's text changed.
    void textDidChange(const std::string& text);
    bool isSwitchOn() const { return switchOn_; }
    // The user turned the switch.
    void switchDidChange(bool on);

    // Whether the number suits the chosen type. An empty number counts as valid and turns
    // the switch off (its change handler does not run). Each failing check sets the error
    // text; the last one wins.
    bool validatePhoneNumber();
    const std::string& phoneNumberErrorText() const { return phoneNumberErrorText_; }
    // Save is offered while the number is valid and a type is chosen.
    void updateSendButton();
    bool isSaveEnabled() const { return saveEnabled_; }

    // --- Save -------------------------------------------------------------------------
    enum class SaveOutcome {
        Closed,         // done; the screen closes
        InvalidNumber,  // the screen stays and shows phoneNumberErrorText()
        RequestFailed,  // the request could not be written; the screen stays
    };
    SaveOutcome save();

    // Called after "SMSSwitchSetting" was stored, so that the account form shows it.
    void setUpdateTable(std::function<void()> update) { updateTable_ = std::move(update); }

  private:
    AppDelegate_Shared& hub_;
    std::string SMSPhoneType_;
    std::string number_;
    std::string phoneNumberErrorText_;
    bool switchOn_ = false;
    bool isIridium_ = false;
    bool saveEnabled_ = false;
    std::function<void()> updateTable_;
};

}  // namespace zintar
