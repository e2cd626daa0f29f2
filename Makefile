# Every target installs what it needs: Debian packages (as root), a virtual environment and the package.
SHELL := /bin/bash
PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
DEBIAN_PACKAGES := libfftw3-dev libgtest-dev pkg-config

.PHONY: deps venv install demo test test-cpp test-python sanitize bench clean

deps:
	@missing=""; \
	for p in $(DEBIAN_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	command -v g++ >/dev/null || missing="$$missing g++"; \
	if [ -n "$$missing" ]; then \
	  echo "installing Debian packages:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi

$(PY):
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip

venv: $(PY)
	$(PY) -m pip install -q cmake ninja

install: deps venv
	$(PY) -m pip install -q ".[test]"

demo: install
	$(PY) -m quorvel_tools demo

test-cpp: deps venv
	$(VENV)/bin/cmake -S . -B build/cpp-tests -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_TESTS=ON
	$(VENV)/bin/cmake --build build/cpp-tests
	$(VENV)/bin/ctest --test-dir build/cpp-tests --output-on-failure

test-python: install
	$(PY) -m pytest -q

test: test-cpp test-python

# The numerical kernels and the driver under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize: deps venv
	$(VENV)/bin/cmake -S . -B build/cpp-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_BUILD_TESTS=ON -DQUORVEL_SANITIZE=ON
	$(VENV)/bin/cmake --build build/cpp-asan
	ASAN_OPTIONS=detect_leaks=1 $(VENV)/bin/ctest --test-dir build/cpp-asan --output-on-failure

# Times the module against the transform floor and measures its memory; the full run (about 40 minutes on
# 2 cores) updates README's Benchmark section, QUICK=1 only checks the harness on small volumes.
bench: install
	$(VENV)/bin/cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_BENCH=ON
	$(VENV)/bin/cmake --build build/bench
	$(PY) bench/run_bench.py --build-dir build/bench $(if $(QUICK),--quick,--readme README.md)

clean:
	rm -rf build $(VENV)
