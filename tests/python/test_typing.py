"""What type checkers, IDEs and help() see: a stub beside every module, py.typed, the package version, a doc
on every public member and the signatures of the classes."""
import importlib
import importlib.machinery
import inspect
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tomllib
import types

import pytest

import tramsel

REPO = pathlib.Path(__file__).resolve().parents[2]
PKG = pathlib.Path(tramsel.__file__).resolve().parents[1]  # the package tree under test
BUILD = PKG.parent
PACKAGES = ("tramsel", "kelmor", "msgbus")
PYPROJECT_VERSION = tomllib.loads((REPO / "pyproject.toml").read_text())["project"]["version"]


def extension_modules(root):
    """Dotted names of the extension modules in the packages under `root` (not the plain C libraries)."""
    suffix = importlib.machinery.EXTENSION_SUFFIXES[0]  # the tagged one: ".cpython-311-x86_64-linux-gnu.so"
    found = []
    for package in PACKAGES:
        for path in (root / package).rglob("*" + suffix):
            found.append(".".join(path.relative_to(root).parts)[: -len(suffix)])
    return sorted(found)


MODULES = extension_modules(PKG)


def test_the_tree_holds_every_module():
    assert len(MODULES) >= 28 and "tramsel.backtest.c_fillsim" in MODULES and "kelmor.env" in MODULES


# ---- stubs and py.typed, in the build tree and in what `pip install .` installs ----

def install_tree(tmp_path):
    """The package tree that the build's install rules make (what a wheel holds)."""
    cmake = shutil.which("cmake")
    if not cmake or not (BUILD / "CMakeCache.txt").exists():
        pytest.skip("not a CMake build tree")
    prefix = tmp_path / "installed"
    done = subprocess.run([cmake, "--install", str(BUILD), "--component", "python", "--prefix", str(prefix)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return prefix


@pytest.mark.parametrize("tree", ["build", "install"])
def test_every_module_has_its_stub_and_every_package_is_typed(tree, tmp_path):
    root = PKG if tree == "build" else install_tree(tmp_path)
    modules = extension_modules(root)
    assert modules == MODULES
    missing = [m for m in modules if not (root / (m.replace(".", "/") + ".pyi")).is_file()]
    assert not missing
    assert all((root / package / "py.typed").is_file() for package in PACKAGES)
    assert (root / "tramsel" / "__init__.pyi").is_file()


# ---- tramsel.__version__ ----

def test_version_is_the_one_of_pyproject():
    assert tramsel.__version__ == PYPROJECT_VERSION
    from tramsel import __version__
    assert __version__ == PYPROJECT_VERSION
    with pytest.raises(AttributeError, match="no attribute '__nothing__'"):
        tramsel.__nothing__


def write_dist_info(directory, version):
    info = directory / f"tramsel-{version}.dist-info"
    info.mkdir(parents=True)
    (info / "METADATA").write_text(f"Metadata-Version: 2.1\nName: tramsel\nVersion: {version}\n")


# Each case lays out a copy of the package in `site` (with the build's version file or not) and metadata
# beside it, in another directory on the path, or nowhere.
@pytest.mark.parametrize("metadata, version_file, expected", [
    ("beside", True, "9.8.7"),          # an installed package reads its own metadata
    ("elsewhere", True, "1.2.3"),       # a build tree ignores another copy's metadata
    ("elsewhere", False, "0+unknown"),
    ("none", True, "1.2.3"),
])
def test_version_source(metadata, version_file, expected, tmp_path):
    site, other = tmp_path / "site", tmp_path / "other"
    (site / "tramsel").mkdir(parents=True)
    other.mkdir()
    shutil.copy(REPO / "python" / "tramsel" / "__init__.py", site / "tramsel")
    if version_file:
        (site / "tramsel" / "_version.py").write_text('version = "1.2.3"\n')
    if metadata != "none":
        write_dist_info(site if metadata == "beside" else other, "9.8.7")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(site), str(other)]))
    done = subprocess.run([sys.executable, "-c", "import tramsel; print(tramsel.__version__)"],
                          capture_output=True, text=True, env=env, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == expected


# ---- docs and signatures ----

def public_members():
    """(name, object) of every public class, method, property and function defined by the modules."""
    seen = set()
    for name in MODULES:
        module = importlib.import_module(name)
        for attr, obj in vars(module).items():
            if attr.startswith("_") or getattr(obj, "__module__", name) != name or id(obj) in seen:
                continue
            seen.add(id(obj))
            if isinstance(obj, types.BuiltinFunctionType):
                yield f"{name}.{attr}", obj
            if not isinstance(obj, type):
                continue
            yield f"{name}.{attr}", obj
            for member, value in vars(obj).items():
                if member.startswith("_") or isinstance(value, (obj, int, float, str)):
                    continue  # constants and enumeration members
                yield f"{name}.{attr}.{member}", value


def test_every_public_class_member_and_function_has_a_doc():
    undocumented = [name for name, obj in public_members() if not (obj.__doc__ or "").strip()]
    assert not undocumented


def signature_of(dotted):
    module, _, name = dotted.rpartition(".")
    return str(inspect.signature(getattr(importlib.import_module(module), name)))


@pytest.mark.parametrize("dotted, expected", [
    ("tramsel.base.c_feedcore.c_feedcore.FilterMode", "(value)"),
    ("tramsel.base.c_feedcore.c_feedcore.BookConfigContext", "(**overrides)"),
    ("tramsel.base.c_feedcore.c_quote.OrderBook",
     "(*, direction=1, price=None, volume=None, n_orders=None, is_sorted=False)"),
    ("tramsel.engine.c_feedhub.MarketDataMonitor", "(name, monitor_id=None)"),
    ("tramsel.engine.c_feedhub.MonitorManager", "(*args, **kwargs)"),
    ("tramsel.engine.c_feedhub.MarketDataService", "(profile=None)"),
    ("tramsel.backtest.c_fillsim.SimMatchEx", "(ticker, msgbus=None, topic_set=None, seed=None, **kwargs)"),
    ("tramsel.base.c_feedcore.c_tradekit.TradeInstruction",
     "(ticker, *, timestamp, side, volume, limit_price=None, order_type=None, order_id=None, multiplier=None, "
     "**kwargs)"),
    ("tramsel.base.c_feedcore.c_tradekit.TradeReport",
     "(ticker, *, timestamp, price, volume, side, order_id, trade_id=None, multiplier=None, fee=None, **kwargs)"),
    ("tramsel.base.c_feedcore.c_trades.TransactionData", "(*, ticker, timestamp, price, volume, side, **kwargs)"),
    ("tramsel.base.c_memproto.MDConfigContext", "(**settings)"),
    ("kelmor.allocator_protocol.c_memproto.AllocatorConfigContext", "(**settings)"),
    ("msgbus.capi.c_busloop.EventEngine", "(capacity=65536)"),
    ("msgbus.capi.c_subject.Topic", "(key, *, exact=True)"),
    ("tramsel.engine.c_busbridge.TopicSet", "()"),
])
def test_class_signatures(dotted, expected):
    assert signature_of(dotted) == expected


def test_a_subclass_of_the_monitor_keeps_its_own_signature():
    from tramsel.engine.c_feedhub import MarketDataMonitor

    class Counter(MarketDataMonitor):
        def __init__(self, name, start=0):
            super().__init__(name)
            self.count = start

        def __call__(self, market_data, **kwargs):
            self.count += 1

        def clear(self):
            self.count = 0

        @property
        def value(self):
            return {"count": self.count}

    assert str(inspect.signature(Counter)) == "(name, start=0)"
    assert Counter("c", 2).monitor_id and Counter("c").value == {"count": 0}


# Classes whose documentation text is fixed without a signature line keep it; help() shows their parameters.
@pytest.mark.parametrize("cls", ["c_quote.TickDataLite", "c_quote.TickData", "c_bars.BarData", "c_bars.DailyBar",
                                 "c_auxrec.InternalData"])
def test_fixed_record_docs_keep_their_first_line(cls):
    module, name = cls.split(".")
    obj = getattr(importlib.import_module("tramsel.base.c_feedcore." + module), name)
    assert obj.__doc__.startswith(name + "(str ticker, *, ") and obj.__text_signature__ is None


# ---- the stubs in use ----

GOOD_USE = '''
from tramsel.backtest.c_fillsim import SimMatchEx
from tramsel.base.c_feedcore.c_quote import TickData

tick = TickData(ticker="600010.SH", timestamp=1772415000.0, last_price=9.85, bid_price_1=9.84)
spread: float = tick.spread
levels = tick.bid.to_numpy()
sim = SimMatchEx("600010.SH", fee_rate=0.00025)
history = list(sim.history)
'''

BAD_USE = '''
from tramsel.base.c_feedcore.c_quote import TickData

tick = TickData(ticker=600010, timestamp=1772415000.0, last_price=9.85)
'''


def test_type_checker_accepts_the_readme_and_refuses_a_wrong_call(tmp_path):
    pytest.importorskip("mypy")
    snippets = re.findall(r"^```python\n(.*?)^```", (REPO / "README.md").read_text(), flags=re.S | re.M)
    assert snippets
    files = []
    for i, code in enumerate(snippets + [GOOD_USE]):
        files.append(tmp_path / f"use{i}.py")
        files[-1].write_text(code)
    (tmp_path / "bad.py").write_text(BAD_USE)
    cache = BUILD / "mypy-cache" if os.access(BUILD, os.W_OK) else tmp_path / "mypy-cache"
    # mypy reads the stubs, not the modules: it needs no sanitizer runtime.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    env.update(PYTHONPATH=str(PKG), MYPY_CACHE_DIR=str(cache))
    run = [sys.executable, "-m", "mypy", "--check-untyped-defs", "--no-error-summary"]
    done = subprocess.run(run + [str(f) for f in files], capture_output=True, text=True, env=env, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    done = subprocess.run(run + [str(tmp_path / "bad.py")], capture_output=True, text=True, env=env, timeout=600)
    assert done.returncode == 1
    assert re.search(r'bad\.py:4: error: Argument "ticker" to "TickData" has incompatible type "int"; '
                     r'expected "str"', done.stdout), done.stdout


# What a user writes with the types in force: a monitor keeping a float per ticker, checked with --strict.
STRICT_USE = '''
from typing import Any

from tramsel.base.c_feedcore.c_feedcore import MarketData
from tramsel.base.c_feedcore.c_quote import TickData
from tramsel.engine.c_feedhub import MDS, MarketDataMonitor


class LastPrice(MarketDataMonitor):
    def __init__(self) -> None:
        super().__init__("last")
        self.prices: dict[str, float] = {}

    def __call__(self, market_data: MarketData, **kwargs: Any) -> None:
        self.prices[market_data.ticker] = market_data.market_price

    def clear(self) -> None:
        self.prices.clear()

    @property
    def value(self) -> dict[str, float]:
        return self.prices


tick = TickData(ticker="600010.SH", timestamp=1772415000.0, last_price=9.85)
tick.ticker = "000020.SZ"
MDS.add_monitor(LastPrice())
MDS(tick)
'''


def test_strict_type_checking_accepts_a_monitor_keyed_by_ticker(tmp_path):
    pytest.importorskip("mypy")
    (tmp_path / "strict_use.py").write_text(STRICT_USE)
    cache = BUILD / "mypy-cache" if os.access(BUILD, os.W_OK) else tmp_path / "mypy-cache"
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    env.update(PYTHONPATH=str(PKG), MYPY_CACHE_DIR=str(cache))
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
                           str(tmp_path / "strict_use.py")], capture_output=True, text=True, env=env, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
