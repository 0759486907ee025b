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
