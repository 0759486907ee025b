"""Shared-memory pages across processes: what happens to them on every kind of exit, and records shared with a
forked child."""
import os
import signal
import subprocess
import sys
import textwrap

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ENV = dict(os.environ, PYTHONPATH=os.pathsep.join([HERE] + sys.path))


def pages_of(pid):
    """The /dev/shm objects that process `pid` created (its id is the first number after "_pg_")."""
    mark = f"_pg_{pid:x}_"
    return sorted(os.path.join("/dev/shm", n) for n in os.listdir("/dev/shm") if mark in n)


def start(code, **kw):
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], env=ENV, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


# Makes pages (the shared string pool and shared records), reports them, then ends as told.
MAKE_PAGES_THEN = """
    import os, signal, sys
    import tramsel.base.c_memproto as memproto
    from tramsel.base.c_feedcore.c_quote import TickDataLite
    with memproto.MD_SHARED:
        records = [TickDataLite(ticker="T%d" % (i % 7), timestamp=1.0, last_price=i, bid_price=1.0,
                                bid_volume=1.0, ask_price=1.0, ask_volume=1.0) for i in range(20000)]
    print("ready", flush=True)
    {end}
"""

ENDINGS = {
    "SIGTERM": "os.kill(os.getpid(), signal.SIGTERM)",
    "SIGKILL": "os.kill(os.getpid(), signal.SIGKILL)",
    "os._exit": "os._exit(3)",
    "abort": "os.abort()",
    "normal exit": "sys.exit(0)",
}


def make_first_page():
    """A new process creating its first page, which removes what processes that are gone left behind."""
    done = subprocess.run([sys.executable, "-c", "import tramsel.base.c_strpool"], env=ENV, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize("ending", ENDINGS)
def test_pages_go_away_whatever_way_their_process_ends(ending):
    proc = start(MAKE_PAGES_THEN.format(end=ENDINGS[ending]))
    out, err = proc.communicate(timeout=120)
    assert out.startswith("ready"), err
    left = pages_of(proc.pid)
    if ending == "normal exit":
        assert proc.returncode == 0 and left == []  # unlinked by the process itself
        return
    assert proc.returncode != 0 and len(left) >= 2  # the pool's page and the records' pages
    make_first_page()
    assert pages_of(proc.pid) == []


def test_pages_of_a_live_process_are_never_removed():
    live = start(MAKE_PAGES_THEN.format(end="sys.stdin.read()"), stdin=subprocess.PIPE)
    try:
        assert live.stdout.readline().startswith("ready")
        mine = pages_of(live.pid)
        assert len(mine) >= 2
        make_first_page()
        assert pages_of(live.pid) == mine
    finally:
        out, err = live.communicate(input="", timeout=120)
    assert live.returncode == 0, err
    assert pages_of(live.pid) == []


# A parent with shared records forks a child that drops every record it inherited, reads one it kept, and
# makes 10,000 records of its own, while the parent makes more and checks all of its own again and again.
FORK = """
    import gc, os, sys
    import memview
    import tramsel.base.c_memproto as memproto
    import tramsel.base.c_strpool as strpool
    from tramsel.base.c_feedcore.c_quote import TickDataLite

    def make(i):
        return TickDataLite(ticker="T%d" % (i % 50), timestamp=float(i), last_price=i + 0.5, bid_price=i + 0.25,
                            bid_volume=2.0 * i, ask_price=1.0, ask_volume=1.0)

    def intact(r, i):
        return (r.ticker, r.timestamp, r.last_price, r.bid_price, r.bid_volume) == (
            "T%d" % (i % 50), float(i), i + 0.5, i + 0.25, 2.0 * i)

    def page_of(r):
        return memview.shm_page_name(int(r.address, 16))

    with memproto.MD_SHARED, memproto.MD_LOCKED:
        records = [make(i) for i in range(5000)]
        parent_pool = strpool.C_POOL
        r, w = os.pipe()
        child = os.fork()
        if child == 0:
            os.close(r)
            status = 0
            kept = records[7]
            del records
            gc.collect()
            mine = [make(i) for i in range(10000)]
            me = "_pg_%x_" % os.getpid()
            if not intact(kept, 7) or not all(intact(m, i) for i, m in enumerate(mine)):
                status = 2
            elif any(me not in page_of(m) for m in mine):
                status = 3  # the child's records are on pages of its own
            elif strpool.C_POOL == parent_pool or me not in memview.shm_page_name(strpool.C_POOL):
                status = 4  # and so is its string pool
            elif memview.pointer(int(mine[7].address, 16) + 8) != memview.pointer(int(kept.address, 16) + 8):
                status = 5  # an inherited ticker and a new one of the same text are the same string
            del mine, kept
            gc.collect()
            os.write(w, b"done")
            os._exit(status)
        os.close(w)
        os.set_blocking(r, False)
        more, rounds = [], 0
        while True:
            more.extend(make(len(more)) for _ in range(50))
            assert all(intact(x, i) for i, x in enumerate(records)), "a parent's record changed"
            rounds += 1
            try:
                os.read(r, 4)  # the child is done (or gone: end of file)
                break
            except BlockingIOError:
                pass
        _, status = os.waitpid(child, 0)
        assert all(intact(x, i) for i, x in enumerate(records)) and all(intact(x, i) for i, x in enumerate(more))
        assert all(memview.u64(int(x.address, 16) - memview.AP_HEADER + 48) == 0xCFBBBBFC for x in records)
        print(os.waitstatus_to_exitcode(status), rounds, child, flush=True)
"""


def test_a_forked_child_never_touches_its_parents_records():
    proc = start(FORK)
    out, err = proc.communicate(timeout=300)
    assert proc.returncode == 0, err
    code, rounds, child = out.split()
    assert code == "0" and int(rounds) > 0
    assert pages_of(proc.pid) == []
    make_first_page()  # the child left through os._exit, as forked children do
    assert pages_of(int(child)) == []
