"""The set-up's apt-get wrapper: it waits while another package manager run holds apt's lock."""
import os
import pathlib
import subprocess
import time

TOOL = pathlib.Path(__file__).resolve().parents[2] / "tools" / "apt_get.sh"
LOCKED = ("E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 812 (unattended-upgr)\n"
          "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another process using it?")


def fake_apt(tmp_path, locked_runs, then="exit 0"):
    """An apt-get that answers as apt does while the lock is held, `locked_runs` times, then runs `then`."""
    count = tmp_path / "runs"
    count.write_text("0")
    script = tmp_path / "apt-get"
    script.write_text(f"""#!/bin/sh
n=$(cat {count}); echo $((n + 1)) > {count}
echo "apt-get $*" >> {tmp_path}/calls
if [ "$n" -lt {locked_runs} ]; then printf '%s\\n' "{LOCKED}" >&2; exit 100; fi
{then}
""")
    script.chmod(0o755)
    return count


def run(tmp_path, *args, wait=30):
    env = dict(os.environ, PATH=f"{tmp_path}:{os.environ['PATH']}", APT_LOCK_WAIT=str(wait), APT_LOCK_POLL="0.05")
    return subprocess.run([str(TOOL), *args], env=env, capture_output=True, text=True, timeout=60)


def test_a_held_lock_is_waited_for_with_one_line_then_apt_get_runs(tmp_path):
    count = fake_apt(tmp_path, locked_runs=3)
    done = run(tmp_path, "install", "-y", "g++")
    assert done.returncode == 0, done.stderr
    assert count.read_text().strip() == "4"
    assert done.stderr.count("waiting up to 30 s") == 1 and "Could not get lock" not in done.stderr
    assert (tmp_path / "calls").read_text().splitlines()[-1] == "apt-get install -y g++"


def test_a_lock_held_past_the_wait_gives_up_with_a_clear_message(tmp_path):
    fake_apt(tmp_path, locked_runs=10**6)
    started = time.monotonic()
    done = run(tmp_path, "update", wait=1)
    assert done.returncode == 100 and time.monotonic() - started < 20
    lines = done.stderr.splitlines()
    assert lines[0].startswith("deps: another package manager run holds apt's lock; waiting up to 1 s")
    assert lines[-2].startswith("E: Could not get lock /var/lib/dpkg/lock-frontend")
    assert lines[-1].startswith("deps: another package manager run still holds apt's lock after 1 s")


def test_other_failures_and_successes_pass_through_at_once(tmp_path):
    fake_apt(tmp_path, locked_runs=0, then="echo 'E: Unable to locate package nosuch' >&2; exit 100")
    done = run(tmp_path, "install", "nosuch")
    assert (done.returncode, done.stderr) == (100, "E: Unable to locate package nosuch\n")
    fake_apt(tmp_path, locked_runs=0, then="echo 'debconf: delaying package configuration' >&2")
    done = run(tmp_path, "install", "g++")
    assert (done.returncode, done.stderr) == (0, "debconf: delaying package configuration\n")
