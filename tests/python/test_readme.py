"""The README says what its code prints: every Python snippet runs as shown, each in a fresh interpreter, and
prints exactly the lines its `# -> text` comments give, in their order (`...` in a text stands for anything:
rates and times that vary with the machine); the back-test's output block is what the example prints, but
for its times; and the way it gives to run a script of one's own finds the modules."""
import importlib.util
import itertools
import os
import pathlib
import re
import shlex
import subprocess
import sys

import pytest

import tramsel

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = (ROOT / "README.md").read_text()
SNIPPETS = re.findall(r"^```python\n(.*?)^```", README, flags=re.S | re.M)
IDS = [f"snippet{i + 1}" for i in range(len(SNIPPETS))]
# A comment stating an output line: at the end of a statement or on a line of its own.
EXPECTED = re.compile(r"(?:^|\s)# -> (.*)$")


def expected_lines(code):
    return [m.group(1).rstrip() for line in code.splitlines() if (m := EXPECTED.search(line))]


def matches(expected, line):
    pattern = ".*".join(re.escape(part) for part in expected.split("..."))
    return re.fullmatch(pattern, line) is not None


def run_snippet(code):
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, f"{code}\n{done.stderr[-3000:]}"
    return done.stdout.splitlines()


def assert_prints(code, printed):
    expected = expected_lines(code)
    side_by_side = "\n".join(f"  {e:<60} | {p}" for e, p in itertools.zip_longest(expected, printed, fillvalue=""))
    assert len(printed) == len(expected) and all(map(matches, expected, printed)), \
        f"the comments say (left) what the snippet prints (right):\n{side_by_side}"


def test_readme_has_snippets_with_outputs():
    assert SNIPPETS and any(expected_lines(code) for code in SNIPPETS)


@pytest.mark.parametrize("expected, line, ok", [
    ("{'600010.SH': 0.02}", "{'600010.SH': 0.02}", True),
    ("{'600010.SH': 0.02}", "{'600010.SH': 0.019999999999999574}", False),
    ("... records/s through MDS", "312,004 records/s through MDS", True),
    ("... records/s through MDS", "312,004 records/s through MDS and more", False),
    ("fill 200.0 @ 9.855", "fill 200.0 @ 9x855", False),  # no regular expression behind the text
])
def test_output_comparison(expected, line, ok):
    assert matches(expected, line) is ok


@pytest.mark.parametrize("code", SNIPPETS, ids=IDS)
def test_readme_snippet_prints_what_its_comments_say(code):
    assert_prints(code, run_snippet(code))


PANDAS = importlib.util.find_spec("pandas") is not None
OWN_DATA = [code for code in SNIPPETS if "pandas" in code]


@pytest.mark.skipif(not PANDAS, reason="pandas is not installed: the snippets above ran without it")
@pytest.mark.parametrize("code", OWN_DATA)
def test_readme_snippet_runs_without_pandas(code):
    assert_prints(code, run_snippet("import sys\nsys.modules['pandas'] = None\n" + code))


# The block that shows what `make demo` prints: the example's output with the default day and seed.
DEMO_BLOCK = re.search(r"^```\n(back-test: .*?)^```", README, flags=re.S | re.M)


def without_times(lines):
    """The lines with what the clock decides masked: the generation time and the two timed columns."""
    lines = [re.sub(r"generated in [0-9.]+ s", "generated in <t> s", line.rstrip()) for line in lines]
    return [re.sub(r"\s+[0-9.]+\s+[0-9,]+$", " <wall s> <records/s>", line) if line.startswith("matchers ")
            else line for line in lines]


def test_readme_demo_output_is_what_the_example_prints():
    assert DEMO_BLOCK, "the README shows the output of `make demo` in a block beginning with 'back-test: '"
    done = subprocess.run([sys.executable, str(ROOT / "examples" / "backtest.py")], capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    assert without_times(DEMO_BLOCK.group(1).splitlines()) == without_times(done.stdout.splitlines())


# The set-up section's command for running a script of one's own, in a block of its own.
RUN_SCRIPT = re.search(r"^```sh\n(PYTHONPATH=.*my_script\.py)\n```", README, flags=re.M)
MY_SCRIPT = """
from tramsel.base.c_feedcore.c_quote import TickData
print(TickData(ticker="600010.SH", timestamp=1772415000.0, last_price=9.85).ticker)
"""


def test_the_documented_way_to_run_a_script_finds_the_modules(tmp_path):
    """The command names the package tree and the interpreter that the Makefile's defaults make; run as written
    in a project folder whose tree is the one under test (and with this interpreter), the script imports the
    modules."""
    assert RUN_SCRIPT, "the set-up section shows how to run a script: PYTHONPATH=... python my_script.py"
    assignment, python, script = shlex.split(RUN_SCRIPT.group(1))
    variable, tree = assignment.split("=", 1)
    makefile = (ROOT / "Makefile").read_text()
    build = re.search(r"^BUILD \?= (\S+)$", makefile, flags=re.M).group(1)
    venv = re.search(r"^VENV \?= (\S+)$", makefile, flags=re.M).group(1)
    assert (variable, tree, python) == ("PYTHONPATH", f"{build}/pkg", f"{venv}/bin/python")

    (tmp_path / tree).parent.mkdir(parents=True)
    (tmp_path / tree).symlink_to(pathlib.Path(tramsel.__file__).resolve().parents[1], target_is_directory=True)
    (tmp_path / script).write_text(MY_SCRIPT)
    env = dict(os.environ, PYTHONPATH=tree)
    done = subprocess.run([sys.executable, script], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout == "600010.SH\n"
