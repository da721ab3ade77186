#pragma once
// The logic of the two size-limit screens, without widgets: the fixed list of
// sizes, the row a stored value opens on, and when a chosen size is stored
// (and, for the incoming limit, told to the service by a control message).
// The screens (outboundSizeVC, inboundSizeVC) are thin views over it.
//
// Main thread only.
#include <cstdint>
#include <functional>
#include <string>

#include "store/app_delegate_shared.h"

namespace zintar {

enum class SizeLimitKind { Outbound, Inbound };

class SizeLimit {
  public:
    // Rows the picker shows: 10, 25, 35, 50, 75, 100, 150, 200, 300, 500 and 1000 kB.
    static constexpr int kRowCount = 11;

    // The hub must outlive this object.
    SizeLimit(AppDelegate_Shared& hub, SizeLimitKind kind);

    // "outboundSizeLimit" or "inboundSizeLimit".
    const char* defaultsKey() const;
    SizeLimitKind kind() const { return kind_; }

    // Kilobytes a row stands for; rows outside the table stand for 10.
    static std::int32_t findValueForRow(int row);
    // The row a stored value opens on (the last row for values beyond it).
    static int startRowForValue(std::int64_t stored);
    // "%i kBytes" with the row's value.
    static std::string titleForRow(int row);

    // Reads the stored value; returns the row to show selected.
    int load();
    std::int32_t value() const { return value_; }
    // The row the picker shows selected.
    int selectedRow() const { return selectedRow_; }
    std::int64_t storedValue() const;

    // The user picked a row.
    void didSelectRow(int row);

    // Called after a value was stored, so that the account form shows it.
    void setUpdateTable(std::function<void()> update) { updateTable_ = std::move(update); }
    // Told when the control message could not be written: the service keeps its old limit,
    // and so does the stored value.
    void setRequestFailed(std::function<void()> failed) { requestFailed_ = std::move(failed); }

    // Done: stores the value (sending the incoming limit to the service first). False when
    // the incoming limit's request could not be written: nothing was stored.
    bool done();
    // Leaving the screen: stores and sends only a value that differs from the stored one.
    void viewDidDisappear();

    // Inbound only: the control message "size <value>".
    bool sendInboundSizeControlMessage();

  private:
    bool store();

    AppDelegate_Shared& hub_;
    SizeLimitKind kind_;
    std::int32_t value_ = 0;
    int selectedRow_ = 0;
    std::function<void()> updateTable_;
    std::function<void()> requestFailed_;
};

}  // namespace zintar
