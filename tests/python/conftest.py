import gc
import os
import subprocess
import sys

import pytest

# Under --gc-stress the collector runs whenever a container object is allocated while another young one is
# alive, which is nearly every allocation in code that builds objects: every place where native code makes a
# Python object is then also a place where finalizers (__del__, weakref callbacks) run.
GC_STRESS_THRESHOLD = 1
GC_STRESS_PRELUDE = f"import gc; gc.set_threshold({GC_STRESS_THRESHOLD})\n"
gc_stress = False


def pytest_addoption(parser):
    parser.addoption("--gc-stress", action="store_true",
                     help=f"run each test with gc.set_threshold({GC_STRESS_THRESHOLD}), and the code that "
                          "python_subprocess runs likewise from its first line")


def pytest_configure(config):
    global gc_stress
    gc_stress = config.getoption("--gc-stress")


def pytest_collection_modifyitems(config, items):
    if not gc_stress:
        return
    for item in items:
        if "soak" in item.fixturenames:
            item.add_marker(pytest.mark.skip(reason="under --gc-stress: a soak measures the resident set of an "
                                                    "interpreter of its own, which the stress does not reach"))


@pytest.fixture(autouse=True)
def _collect_at_every_allocation():
    if not gc_stress:
        yield
        return
    saved = gc.get_threshold()
    gc.set_threshold(GC_STRESS_THRESHOLD)
    try:
        yield
    finally:
        gc.set_threshold(*saved)


def run_python(code, env_extra=None):
    """Runs `code` in a fresh interpreter with this test run's import path; returns the completed process.
    Under --gc-stress the code runs with the same collector threshold, set before its first import."""
    env = dict(os.environ)
    env.update(env_extra or {})
    if gc_stress:
        code = GC_STRESS_PRELUDE + code
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)


@pytest.fixture
def python_subprocess():
    return run_python


def run_soak(script, count, max_growth_mb):
    """Runs the soak script benchmarks/`script` in a fresh interpreter with this test run's import path; returns
    the completed process, whose status is 1 when the resident set grew by more than `max_growth_mb`."""
    repo = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    if "ASAN_OPTIONS" in env:  # under the sanitizer, freed memory waits in a quarantine that the resident set counts
        env["ASAN_OPTIONS"] += ":quarantine_size_mb=0"
    return subprocess.run([sys.executable, os.path.join(repo, "benchmarks", script), "--count", str(count),
                           "--max-growth-mb", str(max_growth_mb)], capture_output=True, text=True, env=env,
                          timeout=600)


@pytest.fixture
def soak():
    return run_soak


@pytest.fixture
def unraisable(monkeypatch):
    """What reaches sys.unraisablehook during the test: a list of (exception, object) pairs."""
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append((u.exc_value, u.object)))
    return seen
