// The package's trade-record module `tramsel.base.c_feedcore.c_tradekit` as other modules bind it: the
// instance layouts of TradeReport and TradeInstruction over the report and instruction records.
#pragma once

#include "interfaces/feedcore.h"

namespace tradekit {

inline constexpr const char *MODULE = "tramsel.base.c_feedcore.c_tradekit";
inline constexpr const char *TRADES_MODULE = "tramsel.base.c_feedcore.c_trades";

// A TradeReport is a MarketData over an md_trade_report and nothing more.
using trade_report = feedcore::market_data;

// A TradeInstruction keeps the order's fills (trade id -> TradeReport) right after the MarketData fields.
struct trade_instruction {
    feedcore::market_data base;
    PyObject *fills;  // dict; None after the collector cleared it
};
static_assert(sizeof(trade_instruction) == 64);
static_assert(offsetof(trade_instruction, fills) == 56);

inline constexpr Py_ssize_t TRADE_REPORT_SIZE = 56;
inline constexpr Py_ssize_t TRADE_INSTRUCTION_SIZE = 64;
inline constexpr Py_ssize_t TRADE_DATA_SIZE = 56;  // each of c_trades' record classes

// The C-level variable `c_instruction_working` of the trade-record module: a function that tells whether an
// instruction record is working in a matcher (NULL until the matcher module stores its own at start-up). The
// record module asks it before it refills an order's record in place.
using instruction_working_func = bool (*)(const md_trade_instruction *record);
inline const char *instruction_working_func_t() { return kit::mangled_type(MODULE, "c_instruction_working_func"); }

// Order types: what an instruction asks the exchange to do.
inline constexpr int32_t ORDER_TYPE_CANCEL = 1;
inline constexpr int32_t ORDER_TYPE_LIMIT = 10;

}  // namespace tradekit
