"""The set-up's apt-get wrapper: it waits while another package manager run holds apt's lock. And the Python that
tools/deps.sh takes: one older than 3.11 that the user named is refused at once, in one line; where only the
default python3 is that old, the virtual environment is made from a python3.12 or python3.11 instead."""
import glob
import os
import pathlib
import shutil
import subprocess
import time

import pytest

TOOL = pathlib.Path(__file__).resolve().parents[2] / "tools" / "apt_get.sh"
DEPS = TOOL.parent / "deps.sh"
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


def fake_python(path, version):
    """An interpreter that answers deps.sh's probes as the distribution's CPython `version` would: it has its venv
    module and headers, every module imports, and `-m venv DIR` makes DIR/bin/python, another of the same."""
    path.write_text(f"""#!/bin/sh
case "$*" in
  *version_info*) echo "{version} /usr" ;;
  *_base_executable*) echo "$0" ;;
  "-m venv "*) mkdir -p "$3/bin" && cp "$0" "$3/bin/python" ;;
esac
""")
    path.chmod(0o755)
    return path


def broken_shim(path):
    """What pyenv puts on PATH for a version that is installed but not selected."""
    path.write_text(f"#!/bin/sh\necho 'pyenv: {path.name}: command not found' >&2\nexit 127\n")
    path.chmod(0o755)


def machine(tmp_path, runs=(), offered=(), fetched=True):
    """A PATH whose python3 is 3.10 and whose python3.12 and python3.11 are the versions in `runs` (the others are
    shims that do not run, hiding any real one); apt-cache offers the packages in `offered` (not `fetched`: only
    once `apt-get update` has run), and apt-get records its calls, an install putting the fake interpreter it names
    on PATH. sudo runs the command as it is."""
    bin_dir, store = tmp_path / "bin", tmp_path / "store"
    bin_dir.mkdir()
    store.mkdir()
    fake_python(bin_dir / "python3", "3.10")
    for v in ("3.12", "3.11"):
        (fake_python(bin_dir / f"python{v}", v) if v in runs else broken_shim(bin_dir / f"python{v}"))
        fake_python(store / f"python{v}", v)
    candidate = " ".join(offered)
    listed = tmp_path / "listed"
    if fetched:
        listed.touch()
    (bin_dir / "apt-cache").write_text(f"""#!/bin/sh
echo "$2:"; echo "  Installed: (none)"
[ -f {listed} ] || set -- "$1" ""
case " {candidate} " in *" $2 "*) echo "  Candidate: 1.0-1" ;; *) echo "  Candidate: (none)" ;; esac
echo "  Version table:"
""")
    (bin_dir / "apt-get").write_text(f"""#!/bin/sh
echo "apt-get $*" >> {tmp_path}/calls
[ "$1" = update ] && touch {listed}
[ "$1" = install ] || exit 0
for p in "$@"; do [ -f "{store}/$p" ] && cp "{store}/$p" "{bin_dir}/$p"; done
exit 0
""")
    (bin_dir / "sudo").write_text('#!/bin/sh\nexec "$@"\n')
    for tool in ("apt-cache", "apt-get", "sudo"):
        (bin_dir / tool).chmod(0o755)
    return bin_dir


def deps(tmp_path, bin_dir, **env):
    """deps.sh as `make deps` runs it: PY the project's environment in tmp_path/venv unless given."""
    venv = tmp_path / "venv"
    env = dict({k: v for k, v in os.environ.items() if k not in ("PY", "VENV", "VENV_FROM", "FUZZ", "DEMO")},
               PATH=f"{bin_dir}:{os.environ['PATH']}", **env)
    if "PY" not in env:
        env.update(PY=str(venv / "bin" / "python"), VENV=str(venv))
    started = time.monotonic()
    done = subprocess.run([str(DEPS)], env=env, cwd=tmp_path, capture_output=True, text=True, timeout=60)
    return done, time.monotonic() - started


def apt_installs(tmp_path):
    calls = tmp_path / "calls"
    return [c for c in calls.read_text().splitlines() if c.startswith("apt-get install")] if calls.exists() else []


@pytest.mark.parametrize("runs, offered, fetched, taken, installed", [
    (("3.12", "3.11"), ("python3.12", "python3.11"), True, "python3.12", False),
    (("3.11",), ("python3.12",), True, "python3.11", False),
    ((), ("python3.12", "python3.11"), True, "python3.12", True),
    ((), ("python3.11",), True, "python3.11", True),
    ((), ("python3.11",), False, "python3.11", True),  # package lists fetched first
])
def test_a_default_python3_older_than_3_11_gives_way_to_one_that_builds(tmp_path, runs, offered, fetched, taken,
                                                                        installed):
    bin_dir = machine(tmp_path, runs, offered, fetched)
    done, _ = deps(tmp_path, bin_dir)
    assert done.returncode == 0, done.stderr
    out = done.stdout.splitlines()
    assert out[0] == f"deps: python3 is Python 3.10, older than the modules build with: taking {taken}" + \
        (", which apt-get installs" if installed else "")
    assert f"deps: making the virtual environment venv from {bin_dir / taken} (Python {taken[6:]})" in out
    assert (tmp_path / "venv" / "bin" / "python").exists()
    # Other packages the machine lacks (g++, headers) may come in a later run of their own.
    python_installs = [c for c in apt_installs(tmp_path) if "python3" in c]
    assert python_installs == ([f"apt-get install -y -qq {taken} {taken}-venv {taken}-dev"] if installed else [])


def refusal(done, elapsed):
    """The one line a refusal prints, after checking it came at once and left nothing behind."""
    # (At once: before a virtual environment and pip installs, which take tens of seconds. The bound is loose, as
    # the suite also runs under the sanitizer on a busy machine.)
    assert done.returncode == 1 and elapsed < 10, (done.returncode, elapsed, done.stderr)
    assert done.stdout == "" and done.stderr.count("\n") == 1, done.stderr
    line = done.stderr.rstrip("\n")
    assert line.startswith("deps: ") and "; the modules build with CPython 3.11 or 3.12: " in line
    return line


def test_a_named_python_older_than_3_11_is_refused_at_once_in_one_line(tmp_path):
    # A python3.12 that runs, and one apt-get offers: a named interpreter is never swapped for them.
    bin_dir = machine(tmp_path, runs=("3.12",), offered=("python3.12",))
    old = fake_python(tmp_path / "python3.10", "3.10")
    line = refusal(*deps(tmp_path, bin_dir, VENV_FROM=str(old)))
    assert line == f"deps: {old} is Python 3.10; the modules build with CPython 3.11 or 3.12: name another with " \
        "VENV_FROM=python3.12"
    line = refusal(*deps(tmp_path, bin_dir, PY=str(old)))
    assert line.endswith(f"{old} is Python 3.10; the modules build with CPython 3.11 or 3.12: name another with "
                         "PY=/path/to/python3.12")
    assert not (tmp_path / "venv").exists() and apt_installs(tmp_path) == []


def test_an_environment_made_from_a_python_older_than_3_11_is_refused_and_left_as_it_is(tmp_path):
    bin_dir = machine(tmp_path, runs=("3.12",))
    (tmp_path / "venv" / "bin").mkdir(parents=True)
    made = fake_python(tmp_path / "venv" / "bin" / "python", "3.10").read_text()
    line = refusal(*deps(tmp_path, bin_dir))
    assert line.startswith("deps: venv/bin/python is Python 3.10; ") and "remove venv and run again" in line
    assert [p.name for p in (tmp_path / "venv").rglob("*")] == ["bin", "python"]
    assert (tmp_path / "venv" / "bin" / "python").read_text() == made


def test_a_default_python3_older_than_3_11_with_none_to_take_is_refused_in_one_line(tmp_path):
    line = refusal(*deps(tmp_path, machine(tmp_path)))
    assert line == "deps: python3 is Python 3.10, and no python3.12 or python3.11 runs here or comes with apt-get; " \
        "the modules build with CPython 3.11 or 3.12: install one and name it with VENV_FROM=/path/to/python3.12"
    assert apt_installs(tmp_path) == [] and not (tmp_path / "venv").exists()


def real_old_pythons():
    """CPython interpreters older than 3.11 that run on this machine: on PATH, or installed under pyenv."""
    found = [shutil.which(f"python{v}") for v in ("2.7", "3.8", "3.9", "3.10")]
    found += glob.glob(os.path.expanduser("~/.pyenv/versions/*/bin/python[23].*[0-9]"))
    old = []
    for python in filter(None, found):
        probe = subprocess.run([python, "-c", "import sys; print(sys.version_info[:2] < (3, 11))"],
                               capture_output=True, text=True)
        if probe.returncode == 0 and probe.stdout.strip() == "True":
            old.append(python)
    return old


def test_real_interpreters_older_than_3_11_answer_the_probe_and_are_refused(tmp_path):
    """The fakes above answer what deps.sh asks by its text; here real ones answer it, Python 2 included."""
    pythons = real_old_pythons()
    if not pythons:
        pytest.skip("no interpreter older than 3.11 on this machine")
    bin_dir = machine(tmp_path)
    for python in pythons:
        line = refusal(*deps(tmp_path, bin_dir, VENV_FROM=python))
        version = subprocess.run([python, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                                 capture_output=True, text=True).stdout.strip()
        assert line.startswith(f"deps: {python} is Python {version}; "), line
