// Micro-benchmark of the matcher's per-record step: light ticks through c_sm_on_market_data with ten working
// limit orders that never fill (the common case of a back-test), and with one order that fills on every
// tick. Prints ticks per second; beside them, the time of a plain ten-million-iteration Python loop, since
// the shared machines' speed varies from run to run.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "matcher_records.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int REPEATS = 7;
constexpr size_t TICKS = 10'000'000;

md_trade_instruction *order(int64_t id, int32_t side, double volume, double limit) {
    return new_order("BENCH", id, side, volume, limit);
}

// Best ticks per second over the repeats of `ticks` calls on a ring of 64 records.
double ticks_per_second(sm_state *state, std::vector<md_tick_lite *> &ring, size_t ticks) {
    double best = 0;
    for (int r = 0; r < REPEATS; ++r) {
        auto start = clock_type::now();
        for (size_t i = 0; i < ticks; ++i)
            c_sm_on_market_data(state, reinterpret_cast<md_variant *>(ring[i & 63]));
        const double s = std::chrono::duration<double>(clock_type::now() - start).count();
        best = std::max(best, static_cast<double>(ticks) / s);
    }
    return best;
}

double python_loop_seconds() {
    FILE *p = popen("python3 -c \"import time\nt=time.perf_counter()\nfor _ in range(10_000_000): pass\n"
                    "print(time.perf_counter()-t)\" 2>/dev/null",
                    "r");
    double seconds = NAN;
    if (p) {
        if (std::fscanf(p, "%lf", &seconds) != 1) seconds = NAN;
        pclose(p);
    }
    return seconds;
}

}  // namespace

int main() {
    std::vector<md_tick_lite *> ring;
    for (int i = 0; i < 64; ++i) {
        auto *t = new_record<md_tick_lite>(DTYPE_TICK_LITE, "BENCH", 1.0 + i);
        t->bid_price = 99.99;
        t->bid_volume = 5;
        t->ask_price = 100.01;
        t->ask_volume = 5;
        t->last_price = 100.0;
        ring.push_back(t);
    }

    sm_state idle{};
    c_sm_init_state(&idle, nullptr, 42);
    std::vector<md_trade_instruction *> orders;
    for (int i = 0; i < 10; ++i) {  // buys below the ask and sells above the bid: tried on every tick, never filled
        orders.push_back(order(i, i % 2 ? 8 : 10, 10, i % 2 ? 101.0 + i : 99.0 - i));
        c_sm_launch(&idle, orders.back(), nullptr);
    }
    const double idle_rate = ticks_per_second(&idle, ring, TICKS);

    sm_state busy{};
    c_sm_init_state(&busy, nullptr, 42);
    for (int i = 0; i < 9; ++i) c_sm_launch(&busy, orders[i] = order(100 + i, 10, 10, 99.0 - i), nullptr);
    md_trade_instruction *filler = order(1000, 10, 1e18, 101.0);  // fills 5 on every tick, never completes
    c_sm_launch(&busy, filler, nullptr);
    const double fill_rate = ticks_per_second(&busy, ring, TICKS / 10);

    const double loop = python_loop_seconds();
    std::printf("c_sm_on_market_data, light ticks, 10 working orders that do not fill: %.1f million ticks/s "
                "(%.1f ns/tick; target >= 20 million/s)\n",
                idle_rate / 1e6, 1e9 / idle_rate);
    std::printf("c_sm_on_market_data, light ticks, 9 resting orders and one that fills every tick: "
                "%.2f million ticks/s (%.1f ns/tick, report and trade id included)\n",
                fill_rate / 1e6, 1e9 / fill_rate);
    std::printf("plain Python loop of 10 million iterations, for scale: %.3f s (%.1f million iterations/s)\n", loop,
                10.0 / loop);
    c_sm_free_state(&idle);
    c_sm_free_state(&busy);
    return 0;
}
