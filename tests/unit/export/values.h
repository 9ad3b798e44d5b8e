// Cell values the export tests build by hand.
#pragma once
#include "dbdrivers/value.h"

namespace quorvel::export_test {

// A date, time or timestamp cell of kind `k`.
inline dbdrivers::Value temporal(dbdrivers::Kind k, dbdrivers::Date d, dbdrivers::TimeOfDay t) {
    dbdrivers::Value v;
    v.kind = k;
    v.date = d;
    v.time = t;
    return v;
}

}  // namespace quorvel::export_test
