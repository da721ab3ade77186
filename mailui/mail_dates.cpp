/*
 * Turns a Date into display text by way of local time: a private helper converts it to the
 * system's time zone, and the public functions format its day and time with the default locale.
 */
#include "mailui/mail_dates.h"

#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>
#include <QTimeZone>

#include "platform/clock.h"

namespace zintar {

namespace {
QDateTime local(const Date& date) {
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(date.secondsSince1970 * 1000.0),
                                          QTimeZone::systemTimeZone());
}
}  // namespace

QString mediumDateText(const QDate& date) {
    const QLocale locale;
    QString format = locale.dateFormat(QLocale::LongFormat);
    // "dddd, MMMM d, yyyy" becomes "MMMM d, yyyy" here and "MMM d, yyyy" below.
    format.remove(QRegularExpression("dddd[,.]?\\s*"));
    format.replace("MMMM", "MMM");
    return locale.toString(date, format.trimmed());
}

QString listDateText(const Date& date) {
    const QDate day = local(date).date();
    const QDate today = local(clock::now()).date();
    // Calendar days are compared, not hours: 23:59 is "Yesterday" two minutes later.
    if (day == today) return "Today";
    if (day == today.addDays(-1)) return "Yesterday";
    return mediumDateText(day);
}

QString dateAndTimeText(const Date& date) {
    const QDateTime when = local(date);
    return mediumDateText(when.date()) + ", " +
           QLocale().toString(when.time(), QLocale::ShortFormat);
}

}  // namespace zintar
