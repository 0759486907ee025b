"""What the soak runs in this folder share: their command line and the resident-set measurement."""
import argparse
import gc


def arguments(doc):
    """Parses --count and --max-growth-mb; `doc` is the script's docstring, whose first line describes it."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--count", type=int, default=1_000_000)
    parser.add_argument("--max-growth-mb", type=float, default=None)
    return parser.parse_args()


def rss_kb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS in /proc/self/status")


def measure(run):
    """Calls `run()` between two readings of the resident set, each after a full collection, so that only what
    `run` keeps counts; returns the growth in MB and what `run` returned."""
    gc.collect()
    start = rss_kb()
    result = run()
    gc.collect()
    return (rss_kb() - start) / 1024.0, result


def status(args, growth_mb):
    """The exit status: 1 when the growth exceeds --max-growth-mb (when given), else 0."""
    return 1 if args.max_growth_mb is not None and growth_mb > args.max_growth_mb else 0
