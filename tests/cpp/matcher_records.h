// Records for the matcher built in C++, shared by its tests and its benchmark. Each comes from the allocator
// with its header filled in; the caller frees it with c_ap_free.
#pragma once

#include <cstdint>
#include <cstring>

#include "matcher.h"

template <typename T>
T *new_record(md_data_type dtype, const char *ticker, double ts) {
    auto *r = static_cast<T *>(c_ap_request(sizeof(T), nullptr));
    r->meta.dtype = dtype;
    r->meta.ticker = ticker;
    r->meta.timestamp = ts;
    return r;
}

// A limit order whose id is the eight bytes of `id` (id type 4).
inline md_trade_instruction *new_order(const char *ticker, int64_t id, int32_t side, double volume, double limit,
                                       double ts = 0.0) {
    auto *o = new_record<md_trade_instruction>(DTYPE_INSTRUCTION, ticker, ts);
    o->order_id.id_type = 4;
    std::memcpy(o->order_id.data, &id, 8);
    o->side = side;
    o->volume = volume;
    o->limit_price = limit;
    o->multiplier = 1.0;
    return o;
}
