#pragma once
#include <QString>

// Decimal text padded on the left with "0" to at least two digits: the hour, minute, second, day
// and month fields of the clock and date texts ("07", "42", "123").
QString twoDigits(qint64 n);
