import os
import subprocess
import sys

import pytest


def run_python(code, env_extra=None):
    """Runs `code` in a fresh interpreter with this test run's import path; returns the completed process."""
    env = dict(os.environ)
    env.update(env_extra or {})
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
