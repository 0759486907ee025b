// What the parts of the matcher module share: the SimMatchEx object, the classes and variables bound at
// start-up, and the engine binding.
#pragma once

#include "interfaces/msgbus.h"
#include "interfaces/record_class.h"
#include "interfaces/tradekit.h"
#include "matcher.h"

namespace fillsim {

inline constexpr const char *MODULE = "tramsel.backtest.c_fillsim";

// ---- bound at start-up (one copy in this module) ----

inline PyTypeObject *TRADE_REPORT_TYPE;
inline PyTypeObject *TRADE_INSTRUCTION_TYPE;
using msgbus::EVENT_ENGINE_TYPE;  // the engine's classes and defaults, bound through its shared lists
using msgbus::EVENT_HOOK_TYPE;
using msgbus::TOPIC_SET_TYPE;
using msgbus::TOPIC_TYPE;
inline PyObject *(*c_get_long_id)(const long_md_id *);
inline tradekit::instruction_working_func *C_INSTRUCTION_WORKING;  // the trade-record module's variable
inline PyObject *LOGGER;     // the package's logger
inline PyObject *PY_RANDOM;  // the random module

// ---- SimMatchEx ----

struct sim_match;
struct sim_match_vtable {
    int (*c_sim_market_data)(sim_match *self, md_variant *record);
};

struct sim_match {
    PyObject_HEAD
    sim_match_vtable *vtab;
    sm_state *state;  // NULL only when construction failed before allocating it
    int32_t owner;
    void *watcher;    // the object's watcher handle in the state
    PyObject *ticker;
    PyObject *msgbus;
    PyObject *topic_set;
    PyObject *working;
    PyObject *history;
    PyObject *random;
    uint64_t seed;
    vectorcallfunc vectorcall;  // the call without a keyword dict
};
static_assert(offsetof(sim_match, vtab) == 16 && offsetof(sim_match, state) == 24);
static_assert(offsetof(sim_match, owner) == 32 && offsetof(sim_match, watcher) == 40);
static_assert(offsetof(sim_match, ticker) == 48 && offsetof(sim_match, random) == 88);
static_assert(offsetof(sim_match, seed) == 96);

inline PyTypeObject *SIM_MATCH_TYPE;

int ready_sim_match(PyObject *module);
// Installs the Python methods in the class dictionary, in their order (start-up step 10).
int install_methods();

// ValueError for an order (`record` its record) whose ticker is not the ticker of `matcher` (a SimMatchEx).
void raise_other_ticker(PyObject *matcher, PyObject *order, const md_variant *record);
// ValueError for an order whose record works in another matcher already.
void raise_working_elsewhere(PyObject *order);
// ValueError for an order object that does not own its record (a wrapper, or no record object at all).
void raise_not_owner(PyObject *order);

// The watcher every SimMatchEx puts on its state; never raises.
void c_fillsim_callback(sm_state *state, uint32_t event, sm_order_node *node, md_trade_report *report,
                        void *user_data);

// ---- engine binding ----

struct sm_engine_binding_desc {
    evt_engine *engine;
    keymap_table *hook_map_a;  // topics whose flag is non-zero
    keymap_table *hook_map_b;  // topics whose flag is zero
    evt_topic *launch_topic;
    evt_hook *launch_hook;
    PyObject *launch_hook_obj;
    evt_topic *cancel_topic;
    evt_hook *cancel_hook;
    PyObject *cancel_hook_obj;
    evt_topic *realtime_topic;
    evt_hook *realtime_hook;
    PyObject *realtime_hook_obj;
    evt_topic *order_topic;
    PyObject *order_topic_obj;
    evt_topic *report_topic;
    PyObject *report_topic_obj;
};

int c_sm_bind_engine(sm_state *state, const sm_engine_binding_desc *desc);
int c_sm_unbind_engine(sm_state *state);
// Records the Python object that owns a bound state (the hook watcher holds it during each message) and
// takes a reference to the engine object the state is bound to.
void c_sm_binding_set_owner(sm_state *state, PyObject *owner, PyObject *engine);
// Visits the engine object a bound state holds (a handler on the engine may refer back to the matcher).
int c_sm_binding_traverse(sm_state *state, visitproc visit, void *arg);
void c_sm_hook_watcher(evt_message_payload *payload, void *user_data);
md_variant *c_py_data_addr(PyObject *obj);
int c_sm_publish_report(sm_state *state, md_trade_report *record);
void c_sm_publish_order(sm_state *state, PyObject *order);

// Installs the core's host operations (references and publications).
int install_host();

}  // namespace fillsim
