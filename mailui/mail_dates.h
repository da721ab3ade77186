#pragma once
// Dates as the mail screens show them, in local time and the user's locale.
#include <QDate>
#include <QString>

#include "platform/value.h"

namespace zintar {

// The medium date: the locale's long date without the weekday, the month abbreviated
// ("Mar 5, 2026" in English).
QString mediumDateText(const QDate& date);
// A list's date: "Today", "Yesterday" (against the program's clock), else the medium date.
QString listDateText(const Date& date);
// The medium date and the short time ("Mar 5, 2026, 10:20 AM").
QString dateAndTimeText(const Date& date);

}  // namespace zintar
