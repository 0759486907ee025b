# Developer entry points; `make test` is what CI runs.
#
# Everything runs on one interpreter and pip installs into it: PY when given, else the active virtual
# environment's, else the project's own virtual environment in VENV, made from VENV_FROM on first use (the
# distributions' own python3 takes no pip installs). `make which-python` prints it.
VENV ?= .venv
# Empty unless named, so that tools/deps.sh can tell: it then takes python3, or where that is older than 3.11 a
# python3.12 or python3.11 that it finds or installs; one that is named is taken as it is, or refused as too old.
VENV_FROM ?=
ifeq ($(origin PY),undefined)
  ifneq ($(VIRTUAL_ENV),)
    PY := $(VIRTUAL_ENV)/bin/python
  else
    OWN_VENV := $(abspath $(VENV))
    PY := $(OWN_VENV)/bin/python
  endif
endif
# The interpreter's scripts folder first on PATH: the cmake, ctest and ninja that pip installed with it.
PY_BIN := $(if $(OWN_VENV),$(OWN_VENV)/bin,$(shell $(PY) -c 'import sysconfig; print(sysconfig.get_path("scripts"))' 2>/dev/null))
export PATH := $(if $(PY_BIN),$(PY_BIN):)$(PATH)

JOBS ?= $(shell nproc)
BUILD ?= build/dev
ASAN_BUILD ?= build/asan
DEV_FLAGS := -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_FLAGS := -DCMAKE_BUILD_TYPE=Debug -DTRAMSEL_SANITIZE=ON
TOOL_ENV := PY=$(PY) JOBS=$(JOBS)
# PYTHONMALLOC=malloc: Python's own objects go through malloc and free too, so the sanitizer sees a freed one
# instead of a block that Python's small-object allocator keeps and hands out again.
ASAN_ENV = LD_PRELOAD=$(shell g++ -print-file-name=libasan.so) ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 \
           UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 PYTHONMALLOC=malloc
# The sanitizer half runs these once more with a collection at nearly every allocation (`--gc-stress` of
# tests/python/conftest.py): every Python object that native code allocates is then a point where finalizers
# (__del__, weakref callbacks) run, so a pointer borrowed across one shows up as a use after free.
GC_STRESS_TESTS := $(addprefix tests/python/,test_engine.py test_fillsim.py test_fillsim_backtest.py \
                   test_fillsim_engine.py test_fillsim_lifecycle.py test_fillsim_results.py test_matcher_bindings.py \
                   test_feedhub.py test_feedhub_kept.py test_tradekit.py test_feedcore.py test_quote.py test_bars.py \
                   test_auxrec.py test_orderbook.py test_records_misc.py test_borrowed_args.py)

FUZZ_BUILD ?= build/fuzz
FUZZ_SECONDS ?= 600
FUZZ_OUT ?= build/fuzz-out
# Fuzzing builds with clang when there is one (coverage of the native code), else it runs on the gcc sanitizer
# build. Decided when the recipe runs: deps-fuzz may just have installed clang.
FUZZ_PICK = if command -v clang++ >/dev/null; then dir=$(FUZZ_BUILD) mode=native; else dir=$(ASAN_BUILD) mode=; fi

.PHONY: deps build build-asan test test-plain test-asan stubtest bench install demo deps-fuzz build-fuzz fuzz \
        fuzz-ci which-python

deps:
	@PY=$(PY) VENV=$(OWN_VENV) VENV_FROM=$(VENV_FROM) tools/deps.sh

which-python:
	@echo $(PY)

build: deps
	@$(TOOL_ENV) tools/build.sh $(BUILD) all $(DEV_FLAGS)

build-asan: deps
	@$(TOOL_ENV) tools/build.sh $(ASAN_BUILD) all $(ASAN_FLAGS)

# Every test: the C++ suite and pytest, plain and under AddressSanitizer + UndefinedBehaviorSanitizer (with a
# second, collector-stressed pass of GC_STRESS_TESTS), and the type stubs against the built modules.
test: test-plain test-asan stubtest

# matplotlib for the back-test example's chart test; without it that test takes the path of a machine without.
test-plain: build
	@DEMO=1 PY=$(PY) tools/deps.sh || echo "test: matplotlib could not be installed; the chart goes untested"
	@JOBS=$(JOBS) tools/ctest.sh $(BUILD)
	tests/shm_clean.sh env PYTHONPATH=$(BUILD)/pkg $(PY) -m pytest tests/python -q

test-asan: build-asan
	@JOBS=$(JOBS) tools/ctest.sh $(ASAN_BUILD)
	tests/shm_clean.sh env $(ASAN_ENV) PYTHONPATH=$(ASAN_BUILD)/pkg $(PY) -m pytest tests/python -q -p no:cacheprovider
	tests/shm_clean.sh env $(ASAN_ENV) PYTHONPATH=$(ASAN_BUILD)/pkg $(PY) -m pytest $(GC_STRESS_TESTS) -q \
	    -p no:cacheprovider --gc-stress

# The type stubs against the modules of the plain build (mypy's stubtest).
stubtest: build
	tools/stubtest.sh $(PY) $(BUILD)/pkg

deps-fuzz:
	@FUZZ=1 PY=$(PY) VENV=$(OWN_VENV) VENV_FROM=$(VENV_FROM) tools/deps.sh

# The modules with AddressSanitizer + UndefinedBehaviorSanitizer and libFuzzer's coverage, built by clang.
build-fuzz: deps-fuzz
	@$(FUZZ_PICK); if [ -n "$$mode" ]; then \
	  $(TOOL_ENV) tools/build.sh $(FUZZ_BUILD) modules -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTRAMSEL_SANITIZE=ON -DTRAMSEL_FUZZ=ON -DTRAMSEL_TESTS=OFF; \
	else $(MAKE) --no-print-directory build-asan; fi

# Every fuzz target for FUZZ_SECONDS each, keeping its corpus in FUZZ_OUT; findings go to FUZZ_OUT/findings.
fuzz: build-fuzz
	@$(FUZZ_PICK); tests/shm_clean.sh env PY=$(PY) tools/fuzz.sh $$dir $(FUZZ_SECONDS) $(FUZZ_OUT) $$mode

# What CI runs: about 20 s per target from fresh seeds; a finding fails the run, its input kept in
# build/fuzz-ci/findings.
fuzz-ci: build-fuzz
	@rm -rf build/fuzz-ci/corpus
	@$(FUZZ_PICK); tests/shm_clean.sh env PY=$(PY) tools/fuzz.sh $$dir 20 build/fuzz-ci $$mode

bench: build
	$(BUILD)/benchmarks/bench_runtime

install: deps
	$(PY) -m pip install .

# The main job: builds the modules, installs the chart library, and back-tests a synthetic day both ways
# (`make demo DEMO_ARGS="--days 5 --seed 3"`); the fills and the chart land in build/demo.
DEMO_ARGS ?=
demo: deps
	@$(TOOL_ENV) tools/build.sh $(BUILD) modules $(DEV_FLAGS)
	@DEMO=1 PY=$(PY) tools/deps.sh || echo "demo: matplotlib could not be installed; the run goes on without the chart"
	@PYTHONPATH=$(BUILD)/pkg $(PY) examples/backtest.py --out build/demo $(DEMO_ARGS)
