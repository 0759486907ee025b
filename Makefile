# Developer entry points; `make test` is what CI runs.
PY ?= python3
JOBS ?= $(shell nproc)
BUILD ?= build/dev
ASAN_BUILD ?= build/asan
GEN := $(shell command -v ninja >/dev/null && echo "-G Ninja")
ASAN_ENV = LD_PRELOAD=$(shell g++ -print-file-name=libasan.so) ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 \
           UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

FUZZ_BUILD ?= build/fuzz
FUZZ_SECONDS ?= 600
FUZZ_OUT ?= build/fuzz-out
# Fuzzing builds with clang when there is one (coverage of the native code), else it runs on the gcc sanitizer
# build. Decided when the recipe runs: deps-fuzz may just have installed clang.
FUZZ_PICK = if command -v clang++ >/dev/null; then dir=$(FUZZ_BUILD) mode=native; else dir=$(ASAN_BUILD) mode=; fi

.PHONY: deps build build-asan test test-plain test-asan stubtest bench install demo deps-fuzz build-fuzz fuzz fuzz-ci

deps:
	@PY=$(PY) tools/deps.sh

build: deps
	@cmake -S . -B $(BUILD) $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE=$$(command -v $(PY)) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	@cmake -S . -B $(ASAN_BUILD) $(GEN) -DCMAKE_BUILD_TYPE=Debug -DTRAMSEL_SANITIZE=ON -DPython_EXECUTABLE=$$(command -v $(PY)) >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# Every test: the C++ suite and pytest, plain and under AddressSanitizer + UndefinedBehaviorSanitizer, and
# the type stubs against the built modules.
test: test-plain test-asan stubtest

test-plain: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	tests/shm_clean.sh env PYTHONPATH=$(BUILD)/pkg $(PY) -m pytest tests/python -q

test-asan: build-asan
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)
	tests/shm_clean.sh env $(ASAN_ENV) PYTHONPATH=$(ASAN_BUILD)/pkg $(PY) -m pytest tests/python -q -p no:cacheprovider

# The type stubs against the modules of the plain build (mypy's stubtest).
stubtest: build
	tools/stubtest.sh $(PY) $(BUILD)/pkg

deps-fuzz:
	@FUZZ=1 PY=$(PY) tools/deps.sh

# The modules with AddressSanitizer + UndefinedBehaviorSanitizer and libFuzzer's coverage, built by clang.
build-fuzz: deps-fuzz
	@$(FUZZ_PICK); if [ -n "$$mode" ]; then \
	  cmake -S . -B $(FUZZ_BUILD) $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	    -DCMAKE_CXX_COMPILER=clang++ -DTRAMSEL_SANITIZE=ON -DTRAMSEL_FUZZ=ON -DTRAMSEL_TESTS=OFF \
	    -DPython_EXECUTABLE=$$(command -v $(PY)) >/dev/null && cmake --build $(FUZZ_BUILD) -j $(JOBS); \
	else $(MAKE) build-asan; fi

# Every fuzz target for FUZZ_SECONDS each, keeping its corpus in FUZZ_OUT; findings go to FUZZ_OUT/findings.
fuzz: build-fuzz
	@$(FUZZ_PICK); tests/shm_clean.sh tools/fuzz.sh $$dir $(FUZZ_SECONDS) $(FUZZ_OUT) $$mode

# What CI runs: about 20 s per target from fresh seeds; a finding fails the run, its input kept in
# build/fuzz-ci/findings.
fuzz-ci: build-fuzz
	@rm -rf build/fuzz-ci/corpus
	@$(FUZZ_PICK); tests/shm_clean.sh tools/fuzz.sh $$dir 20 build/fuzz-ci $$mode

bench: build
	$(BUILD)/benchmarks/bench_runtime

install: deps
	$(PY) -m pip install .

# The main job: builds, installs the chart library, and back-tests a synthetic day both ways
# (`make demo DEMO_ARGS="--days 5 --seed 3"`); the fills and the chart land in build/demo.
DEMO_ARGS ?=
demo: build
	@DEMO=1 PY=$(PY) tools/deps.sh || echo "demo: matplotlib could not be installed; the run goes on without the chart"
	PYTHONPATH=$(BUILD)/pkg $(PY) examples/backtest.py --out build/demo $(DEMO_ARGS)
