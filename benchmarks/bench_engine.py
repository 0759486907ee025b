"""Messages per second through the event engine: put + drain with one Python handler, and with one C watcher
entry (the test-only module's counter) in place of the handler, against a plain-Python queue that does the
same work (append the message, pop it, look its topic up, call the handler with the keywords and the topic).

Run against a build: PYTHONPATH=build/dev/pkg python3 benchmarks/bench_engine.py [--messages N] [--turns N]
Each turn times the engine and the plain-Python queue one after the other, in one process; the best turn of
each is reported, with the ratio.
"""
import argparse
import collections
import gc
import time

import engineprobe as probe
from msgbus.capi.c_busloop import EventEngine
from msgbus.capi.c_subject import Topic

BATCH = 1000  # messages put before each drain


class PlainQueue:
    """The same service in plain Python: a deque of messages and a dict from topic to handlers."""

    def __init__(self):
        self.queue = collections.deque()
        self.handlers = {}

    def register_handler(self, topic, handler):
        self.handlers.setdefault(topic, []).append(handler)

    def put(self, topic, **kwargs):
        self.queue.append((topic, kwargs))

    def drain(self):
        n = 0
        while self.queue:
            topic, kwargs = self.queue.popleft()
            for handler in self.handlers.get(topic, ()):
                handler(topic=topic, **kwargs)
            n += 1
        return n


def run(engine, topic, messages):
    put, drain = engine.put, engine.drain
    start = time.perf_counter()
    for _ in range(messages // BATCH):
        for i in range(BATCH):
            put(topic=topic, order=i)
        drain()
    return messages / (time.perf_counter() - start)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--messages", type=int, default=200_000)
    parser.add_argument("--turns", type=int, default=5)
    args = parser.parse_args()

    calls = [0]

    def handler(**kwargs):
        calls[0] += 1

    python_topic, c_topic = Topic("bench.python"), Topic("bench.c")
    engine = EventEngine(capacity=BATCH)
    engine.register_handler(topic=python_topic, handler=handler)
    engine.register_handler(topic=c_topic, handler=handler)
    c_hook = next(h for h in gc.get_referents(engine) if getattr(h, "topic", None) == c_topic)
    probe.add_counter(c_hook)
    engine.unregister_handler(topic=c_topic, handler=handler)  # the hook stays for its C entry
    plain = PlainQueue()
    plain.register_handler(python_topic, handler)

    best = collections.defaultdict(float)
    for _ in range(args.turns):
        best["engine, one Python handler"] = max(best["engine, one Python handler"], run(engine, python_topic, args.messages))
        best["engine, one C watcher entry"] = max(best["engine, one C watcher entry"], run(engine, c_topic, args.messages))
        best["plain Python queue, one handler"] = max(best["plain Python queue, one handler"],
                                                      run(plain, python_topic, args.messages))
    assert probe.take_count() == args.turns * args.messages
    baseline = best["plain Python queue, one handler"]
    for label, rate in best.items():
        print(f"{rate / 1e6:7.3f} M messages/s  {label:34s} {rate / baseline:5.2f} x plain Python")


if __name__ == "__main__":
    main()
