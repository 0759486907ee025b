"""Soak run of the event engine's payload ownership: puts and drains a million messages (one Python handler
and one C watcher entry on their topic, keywords holding fresh objects), then reports how far the resident set
grew after the warm-up and checks that every message was dispatched and every value released.

    PYTHONPATH=build/dev/pkg python3 benchmarks/soak_engine.py [--count 1000000] [--max-growth-mb N]

Exits with status 1 when the growth exceeds --max-growth-mb (when given) or a message went astray. A payload
that is lost per message shows up here as steady growth (64 bytes of payload, two dicts and the values).
"""
import gc
import sys
import weakref

import engineprobe as probe
from msgbus.capi.c_busloop import EventEngine
from msgbus.capi.c_subject import Topic

import _soak  # beside this script, so on the path when it runs

BATCH = 500


class Value:
    pass


def main():
    args = _soak.arguments(__doc__)

    engine = EventEngine(capacity=BATCH)
    topic, unheard = Topic("soak"), Topic("soak.unheard")
    seen = [0]

    def handler(value, topic, n):
        seen[0] += 1

    engine.register_handler(topic=topic, handler=handler)
    probe.add_counter(next(h for h in gc.get_referents(engine) if getattr(h, "topic", None) == topic))

    def rounds(count):
        last = None
        for start in range(0, count, BATCH):
            for n in range(start, min(start + BATCH, count)):
                last = Value()
                engine.put(topic=topic if n % 10 else unheard, value=last, n=n)
            engine.drain()
        return weakref.ref(last) if last is not None else None

    warm_up = max(args.count // 10, 1000)
    rounds(warm_up)

    def measured():
        seen[0] = 0
        probe.take_count()
        return rounds(args.count)

    growth_mb, last = _soak.measure(measured)
    heard = args.count - (args.count + 9) // 10
    ok = seen[0] == heard and probe.take_count() == heard and engine.pending == 0 and last() is None
    print(f"{args.count} messages after {warm_up} warm-up messages: resident set grew {growth_mb:.2f} MB; "
          f"{seen[0]} handled, all released: {ok}")
    return _soak.status(args, growth_mb) if ok else 1


if __name__ == "__main__":
    sys.exit(main())
