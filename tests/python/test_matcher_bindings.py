"""Everything the matcher binds at import, module by module: each class with the instance size it is built
against and each C-level variable and function under its capsule name, as exported by the stand-ins and
the core."""
import importlib

import pytest

from memview import capsule_name

O_HEAP = "struct __pyx_obj_6kelmor_18allocator_protocol_9c_heapmem_HeapAllocator *"
O_CONFIG = "struct __pyx_obj_6kelmor_18allocator_protocol_10c_memproto_AllocatorConfigContext *"
O_PROFILE = "struct __pyx_obj_7tramsel_16exchange_profile_12c_tradehours_ExchangeProfile *"
T_FROM_HEADER = "__pyx_t_7tramsel_4base_10c_feedcore_10c_feedcore_c_from_header_func"
O_BOOK_CONFIG = "struct __pyx_obj_7tramsel_4base_10c_feedcore_10c_feedcore_BookConfigContext *"
O_TOPIC = "struct __pyx_obj_6msgbus_4capi_9c_subject_Topic *"
HOOK_CALL = "void (evt_hook *, evt_hook_watcher_type, evt_message_payload *, void *)"

CLASSES = [
    ("kelmor.env", {"EnvConfigContext": 40}),
    ("kelmor.allocator_protocol.c_chunks", {"MemoryBlock": 40}),
    ("kelmor.allocator_protocol.c_heapmem", {"HeapMemoryPage": 32, "HeapMemoryBlock": 48, "HeapAllocator": 40}),
    ("kelmor.allocator_protocol.c_memproto", {"AllocatorConfigContext": 48, "AllocatorProtocol": 32}),
    ("kelmor.bytemap.c_keymap", {"_ByteMapBase": 48, "ByteMapEx": 48, "ByteMapExDouble": 48, "ByteMap": 48,
                                 "_BoundByteMapBase": 88, "BoundByteMapEx": 88, "BoundByteMapExDouble": 96,
                                 "BoundByteMap": 96, "BoundByteSet": 240, "ByteMapPerformanceTestToolkit": 104}),
    ("msgbus.capi.c_subject", {name: 40 for name in ("TopicPart", "TopicPartExact", "TopicPartAny", "TopicPartRange",
                                                     "TopicPartPattern", "TopicMatchResult", "Topic")}),
    ("msgbus.capi.c_message", {"MessagePayload": 40, "EventHook": 64, "EventHookEx": 96}),
    ("msgbus.capi.c_busloop", {"EventEngine": 80, "EventEngineEx": 88}),
    ("kelmor.allocator_protocol.c_twoface", {"ChunkView": 56, "ChunkCursor": 80, "ChunkMark": 16}),
    ("tramsel.exchange_profile.c_tradehours", {"SessionTime": 40, "SessionTimeRange": 56, "SessionDate": 56,
                                               "SessionDateEx": 40, "SessionDateRange": 64, "SessionDateTime": 56,
                                               "CallAuction": 32, "SessionBreak": 32, "ExchangeProfile": 96}),
    ("tramsel.base.c_feedcore.c_feedcore", {"BookConfigContext": 40, "MarketData": 56, "FilterMode": 32}),
    ("msgbus.capi.c_busdriver", {"EventHookMap": 96, "EventEngineEx": 80}),
    ("tramsel.base.c_feedcore.c_trades", {"TransactionData": 56, "OrderData": 56, "TradeData": 56}),
    ("tramsel.base.c_feedcore.c_tradekit", {"TradeReport": 56, "TradeInstruction": 64}),
    ("tramsel.engine.c_busbridge", {"TopicSet": 112}),
]

VARIABLES = [
    ("kelmor.allocator_protocol.c_heapmem", {"C_ALLOCATOR": "heap_allocator *", "ALLOCATOR": O_HEAP}),
    ("kelmor.allocator_protocol.c_sharedmem", {"C_SHAREDMEM": "shm_allocator_ctx *"}),
    ("kelmor.allocator_protocol.c_memproto", {
        "AP_DEFAULT_ALLOCATOR": "allocator_protocol *", "AP_HEAP_ALLOCATOR": "allocator_protocol *",
        "AP_SHM_ALLOCATOR": "allocator_protocol *", "AP_FREELIST": O_CONFIG, "AP_LOCKED": O_CONFIG,
        "AP_LOCKFREE": O_CONFIG, "AP_SHARED": O_CONFIG}),
    ("kelmor.bytemap.c_keymap", {"NO_DEFAULT": "PyObject *"}),
    ("msgbus.capi.c_subject", {"TOPIC_ALLOCATOR": "allocator_protocol *"}),
    ("msgbus.capi.c_message", {"EMPTY_ARGS": "PyObject *", "EMPTY_KWARGS": "PyObject *",
                               "TOPIC_FIELD_NAME": "PyObject *"}),
    ("tramsel.exchange_profile.c_tradehours", {"PROFILE": O_PROFILE, "PROFILE_CN": O_PROFILE,
                                               "PROFILE_DEFAULT": O_PROFILE}),
    ("tramsel.base.c_feedcore.c_feedcore", {
        **{f"{kind}_from_header": T_FROM_HEADER for kind in (
            "bar", "instruction", "internal", "order", "report", "tick", "tick_lite", "transaction")},
        "MD_CFG_BOOK_SIZE": "size_t", "MD_BOOK10": O_BOOK_CONFIG, "MD_BOOK20": O_BOOK_CONFIG,
        "MD_BOOK5": O_BOOK_CONFIG}),
    ("msgbus.capi.c_busdriver", {"C_MSGBUS": "evt_engine *",
                                 "MSGBUS": "struct __pyx_obj_6msgbus_4capi_11c_busdriver_EventEngineEx *"}),
    ("tramsel.engine.c_busbridge", {"TOPIC": "struct __pyx_obj_7tramsel_6engine_11c_busbridge_TopicSet *",
                                    "MSGBUS": "struct __pyx_obj_6msgbus_4capi_9c_busloop_EventEngineEx *"}),
]

FUNCTIONS = [
    ("msgbus.capi.c_subject", {
        "get_internal_map": "PyObject *(int)",
        "get_internal_topic": O_TOPIC + "(PyObject *, int, "
                              "__pyx_t_6msgbus_4capi_9c_subject_get_internal_topic_options *)"}),
    ("msgbus.capi.c_message", {"c_hook_enter": HOOK_CALL, "c_hook_exit": HOOK_CALL}),
    ("tramsel.base.c_feedcore.c_feedcore", {"c_get_long_id": "PyObject *(long_md_id const *)"}),
]


@pytest.mark.parametrize("module, classes", CLASSES, ids=[m for m, _ in CLASSES])
def test_classes_have_the_bound_instance_sizes(module, classes):
    mod = importlib.import_module(module)
    for name, size in classes.items():
        cls = getattr(mod, name)
        assert isinstance(cls, type), name
        assert cls.__basicsize__ == size, name


@pytest.mark.parametrize("module, exports", VARIABLES + FUNCTIONS, ids=[m for m, _ in VARIABLES + FUNCTIONS])
def test_exports_carry_the_bound_capsule_names(module, exports):
    capi = importlib.import_module(module).__pyx_capi__
    for name, ctype in exports.items():
        assert capsule_name(capi[name]) == ctype, name


def test_module_attributes_match_their_c_variables():
    from kelmor.bytemap import c_keymap
    from msgbus.capi import c_message
    from memview import capsule_pointer, pointer
    for module, names in ((c_keymap, ["NO_DEFAULT"]), (c_message, ["EMPTY_ARGS", "EMPTY_KWARGS", "TOPIC_FIELD_NAME"])):
        for name in names:
            assert pointer(capsule_pointer(module.__pyx_capi__[name])) == id(getattr(module, name)), name
    assert c_message.EMPTY_ARGS == () and c_message.EMPTY_KWARGS == {} and c_message.TOPIC_FIELD_NAME == "topic"


def test_the_shared_binding_lists_bind_the_engine_modules():
    import engineprobe
    from msgbus.capi import c_busloop, c_message, c_subject
    from tramsel.engine import c_busbridge
    topic, hook, engine, topic_set, bridge_topic, bridge_msgbus, registry = engineprobe.bind_all()
    assert (topic, hook, engine, topic_set) == (c_subject.Topic, c_message.EventHook, c_busloop.EventEngine,
                                                c_busbridge.TopicSet)
    assert bridge_topic is c_busbridge.TOPIC and bridge_msgbus is c_busbridge.MSGBUS
    launch = c_busbridge.TOPIC.launch_order(ticker="BIND")
    assert registry[launch.key] is launch
