// The session-time conversion the fill reports use: the same code as the trading-hours runtime's, over the
// profile in force.
#pragma once

#include "interfaces/hoursrt.h"

inline int c_session_datetime_from_unix(double unix_ts, session_datetime_t *out) {
    return c_hoursrt_session_from_unix_current(unix_ts, out);
}
