#include "settings/size_limit.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "platform/log.h"
#include "platform/user_defaults.h"
#include "transfer/control_message.h"

namespace zintar {

namespace {

// Row 0 and rows 1 to 13; the picker shows rows 0 to 10.
constexpr std::int32_t kRowValues[] = {10,  25,  35,  50,   75, 100,  150,
                                       200, 300, 500, 1000, 10, 2000, 4000};

}  // namespace

SizeLimit::SizeLimit(AppDelegate_Shared& hub, SizeLimitKind kind) : hub_(hub), kind_(kind) {}

const char* SizeLimit::defaultsKey() const {
    return kind_ == SizeLimitKind::Outbound ? "outboundSizeLimit" : "inboundSizeLimit";
}

std::int32_t SizeLimit::findValueForRow(int row) {
    if (row < 0 || row >= static_cast<int>(std::size(kRowValues))) return 10;
    return kRowValues[row];
}

int SizeLimit::startRowForValue(std::int64_t v) {
    // Integer division truncates toward zero, so 11 to 15 fall to row 0.
    std::int64_t row = 0;
    if (v >= 500) {
        row = (v - 500) / 500 + 9;
    } else if (v >= 200) {
        row = (v - 200) / 100 + 7;
    } else if (v >= 100) {
        row = (v - 100) / 50 + 5;
    } else if (v >= 50) {
        row = (v - 50) / 25 + 3;
    } else if (v >= 11) {
        row = (v - 25) / 10 + 1;
    }
    return static_cast<int>(std::clamp<std::int64_t>(row, 0, kRowCount - 1));
}

std::string SizeLimit::titleForRow(int row) {
    return fmt::format("{} kBytes", findValueForRow(row));
}

std::int64_t SizeLimit::storedValue() const {
    return UserDefaults::standard().integerForKey(defaultsKey());
}

int SizeLimit::load() {
    const std::int64_t stored = storedValue();
    value_ = static_cast<std::int32_t>(
        std::clamp<std::int64_t>(stored, std::numeric_limits<std::int32_t>::min(),
                                 std::numeric_limits<std::int32_t>::max()));
    selectedRow_ = startRowForValue(stored);
    return selectedRow_;
}

void SizeLimit::didSelectRow(int row) {
    selectedRow_ = row;
    value_ = findValueForRow(row);
}

bool SizeLimit::store() {
    // The service learns of a new incoming limit only from its request: without the request
    // the stored value would claim a limit the service does not apply, and would never be
    // sent again.
    if (kind_ == SizeLimitKind::Inbound && !sendInboundSizeControlMessage()) {
        if (requestFailed_) requestFailed_();
        return false;
    }
    UserDefaults::standard().setInteger(defaultsKey(), value_);
    if (updateTable_) updateTable_();
    return true;
}

bool SizeLimit::done() {
    return store();
}

void SizeLimit::viewDidDisappear() {
    if (value_ != storedValue()) store();
}

bool SizeLimit::sendInboundSizeControlMessage() {
    return sendControlRequest(hub_, inboundSizeLimitRequest(value_));
}

}  // namespace zintar
