# Developer entry points; `make test` is what CI runs.
PY ?= python3
JOBS ?= $(shell nproc)
BUILD ?= build/dev
ASAN_BUILD ?= build/asan
GEN := $(shell command -v ninja >/dev/null && echo "-G Ninja")
ASAN_ENV = LD_PRELOAD=$(shell g++ -print-file-name=libasan.so) ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 \
           UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

.PHONY: deps build build-asan test test-plain test-asan bench install example

deps:
	@PY=$(PY) tools/deps.sh

build: deps
	@cmake -S . -B $(BUILD) $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE=$$(command -v $(PY)) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	@cmake -S . -B $(ASAN_BUILD) $(GEN) -DCMAKE_BUILD_TYPE=Debug -DTRAMSEL_SANITIZE=ON -DPython_EXECUTABLE=$$(command -v $(PY)) >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# Every test: the C++ suite and pytest, plain and under AddressSanitizer + UndefinedBehaviorSanitizer.
test: test-plain test-asan

test-plain: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	tests/shm_clean.sh env PYTHONPATH=$(BUILD)/pkg $(PY) -m pytest tests/python -q

test-asan: build-asan
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)
	tests/shm_clean.sh env $(ASAN_ENV) PYTHONPATH=$(ASAN_BUILD)/pkg $(PY) -m pytest tests/python -q -p no:cacheprovider

bench: build
	$(BUILD)/benchmarks/bench_runtime

install: deps
	$(PY) -m pip install .
