/*
 * Pads short numbers with zeros: 7 gives "07", 123 stays.
 */
#include "base/clock_text.h"

QString twoDigits(qint64 n) { return QString::number(n).rightJustified(2, QLatin1Char('0')); }
