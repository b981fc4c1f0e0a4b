# The two commands of the README do all set-up: `make demo` and `make test`.
SHELL := /bin/bash
PYTHON ?= $(shell scripts/find-python)
VENV := .venv
VPY := $(VENV)/bin/python
BUILD_DIR ?= build
ASAN_DIR ?= build-asan
TSAN_DIR ?= build-tsan
JOBS ?= $(shell nproc)
CMAKE ?= cmake
# Looked up when a build directory is configured, after `deps` has installed
# it: on a fresh machine the first build is cached too.
CCACHE = $(shell command -v ccache 2>/dev/null)
# ccache caches (and hits) files compiled with a precompiled header only when
# it may ignore what it cannot see through one: macros defined before it and
# __TIME__/__DATE__; the header's mtime is new on every fresh build.
export CCACHE_SLOPPINESS ?= pch_defines,time_macros,include_file_mtime,include_file_ctime
# Paths under the checkout count relative to it, so that another clone of the
# same sources (CI's fresh clone on a developer's machine) hits the cache too.
export CCACHE_BASEDIR ?= $(CURDIR)
# Debug information of the normal build: lines (-g1, the default: backtraces
# and sanitizer-style reports keep file and line; 20-30% less compile time
# than full, the code is the same; `make demo` uses it), none (no debug
# information: CI's, which reads no native backtrace; the same code again,
# about 15% less compile time than lines) or full (-g, for a debugger's view
# of locals). Read when a build directory is first configured.
DEBUG_INFO ?= lines
# pyproject.toml gives a wheel's Release the line-table flags, and
# wheel-check passes it NONE_FLAGS with DEBUG_INFO=none, so that `make
# wheel-check` (and CI's wheel) takes every object from ccache, where the
# build before it left them.
LINES_FLAGS := -O2 -g1 -DNDEBUG
NONE_FLAGS := -O2 -DNDEBUG
BUILD_FLAGS = $(if $(filter lines,$(DEBUG_INFO)),$(LINES_FLAGS),$(if $(filter none,$(DEBUG_INFO)),$(NONE_FLAGS)))
DEBUG_INFO_FLAGS = $(if $(BUILD_FLAGS),-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(BUILD_FLAGS)" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$(BUILD_FLAGS)")
# With debug information ccache keys a compile on its build folder too (the
# folder is written into the object), unless told not to: with line tables,
# the wheel's build folder (build-wheel) and another clone's take the objects
# of build/. A debugger's view (DEBUG_INFO=full) keeps its own folder's.
ifneq ($(DEBUG_INFO),full)
export CCACHE_NOHASHDIR ?= 1
endif
# Ninja where it runs (`deps` installs it), else Make. Make builds a target
# only once every library it links is whole, so at each step of the
# libraries' order all cores but one wait for the last file; Ninja compiles a
# target's files while those libraries still build. Read when a build
# directory is first configured.
GENERATOR = $(shell ninja --version >/dev/null 2>&1 && echo "-G Ninja")
# WERROR=ON makes compiler warnings errors (CI sets it; read when a build
# directory is first configured).
WERROR ?= OFF
# CPP_TESTS=OFF leaves the C++ test programs out of the normal build and its
# ctest run (their include checks stay): CI sets it, since `make sanitize`
# builds and runs the same tests with more checks. Read when a build
# directory is first configured.
CPP_TESTS ?= ON
# Source files compiled to one translation unit (empty: CMake's default, 4).
# CI compiles sixteen together: about a third less compile time in each of
# its three builds, up to 2.7 GB a compile job (1.3 GB with four), and an
# edit would recompile more. Read when a build directory is first
# configured, and by every wheel-check.
UNITY_BATCH ?=
UNITY_FLAGS = $(if $(UNITY_BATCH),-DTARVELLO_UNITY_BATCH=$(UNITY_BATCH))
# The compiler of the two sanitizer builds (make sanitize, make tsan), which
# those targets install: Clang compiles them in 40% of GCC's CPU time (on 2
# cores, 8 min against 20 for the ASan build), and its AddressSanitizer finds
# a use of a local after its scope that GCC's misses. The module itself and
# its wheel stay GCC's. A sanitizer tree configured by another compiler is
# configured again.
SAN_CC ?= clang-19
SAN_CXX ?= clang++-19
# The sanitizer runtimes are only recommended by Clang's package; llvm-19
# brings the symbolizer that gives their reports files and lines.
SAN_PACKAGES ?= clang-19 libclang-rt-19-dev llvm-19
# configure_san DIR CMAKE-OPTIONS: configures a sanitizer tree once, with
# SAN_CXX; it removes DIR first only if DIR is a CMake tree of another compiler.
define configure_san
	@bash scripts/install-system-deps $(SAN_PACKAGES)
	@if [ -f $(1)/CMakeCache.txt ] && [ "$$(cat $(1)/.compiler 2>/dev/null)" != "$(SAN_CXX)" ]; then rm -rf $(1); fi
	@if [ ! -f $(1)/CMakeCache.txt ]; then \
	  CC=$(SAN_CC) CXX=$(SAN_CXX) $(CMAKE) -S . -B $(1) $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug $(2) \
	    -DTARVELLO_PACKAGE_DIR=$(abspath $(1))/pkg/tarvello_engine \
	    -DPython_EXECUTABLE=$(abspath $(VPY)) \
	    -Dpybind11_DIR=$$($(VPY) -m pybind11 --cmakedir) -DTARVELLO_WERROR=$(WERROR) $(UNITY_FLAGS) \
	    $(if $(CCACHE),-DCMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE) -DCMAKE_C_COMPILER_LAUNCHER=$(CCACHE)) \
	  && echo "$(SAN_CXX)" > $(1)/.compiler; fi
endef
# Workers of the Python suites (pytest-xdist): one per compile job (JOBS
# defaults to nproc). The suites wait on child processes, sockets and
# timeouts much of the time: CI runs two workers a core.
PYTEST_JOBS ?= $(JOBS)
# The formatter is pinned in requirements-dev.txt: another clang-format
# release lays the same code out differently, and CI checks the layout.
CLANG_FORMAT ?= $(VENV)/bin/clang-format

.PHONY: all deps venv peers-venv configure build build-module test test-cpp test-python demo bench sanitize tsan \
  wheel-check format format-check clean

all: build

deps:
	@bash scripts/install-system-deps

$(VENV)/.stamp: requirements-dev.txt
	@test -x $(VPY) || $(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install -q --upgrade pip
	$(VPY) -m pip install -q -r requirements-dev.txt
	@touch $@

# .venv's interpreter imports the source tree's package (a .pth file naming
# python/), so examples run as `.venv/bin/python examples/<name>.py` after
# `make build`; a PYTHONPATH set by a target still comes first.
$(VENV)/.source-path: $(VENV)/.stamp
	echo "$(abspath python)" > "$$($(VPY) -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')/tarvello-source.pth"
	@touch $@

venv: deps $(VENV)/.stamp $(VENV)/.source-path

# The loopback peers' own environment (newest CPython, vendors' official
# clients); the script is idempotent and keeps what is installed.
.venv-peers/.stamp: requirements-peers.txt scripts/make-peers-venv
	bash scripts/make-peers-venv
	@touch $@

peers-venv: .venv-peers/.stamp

# Configures once, then builds incrementally; the extension lands in
# python/tarvello_engine/ so the tests import the source tree.
configure: venv
	@if [ ! -f $(BUILD_DIR)/CMakeCache.txt ]; then \
	  $(CMAKE) -S . -B $(BUILD_DIR) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(DEBUG_INFO_FLAGS) \
	    -DPython_EXECUTABLE=$(abspath $(VPY)) \
	    -Dpybind11_DIR=$$($(VPY) -m pybind11 --cmakedir) -DTARVELLO_WERROR=$(WERROR) $(UNITY_FLAGS) \
	    -DTARVELLO_CPP_TESTS=$(CPP_TESTS) \
	    $(if $(CCACHE),-DCMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE) -DCMAKE_C_COMPILER_LAUNCHER=$(CCACHE)) ; fi

# What the tests run: the extension, the test-only extension and the C++ tests.
build: configure
	$(CMAKE) --build $(BUILD_DIR) -j $(JOBS)

# The extension alone, with the libraries it links: all that the examples
# import. `make test` builds the rest.
build-module: configure
	$(CMAKE) --build $(BUILD_DIR) -j $(JOBS) --target _tarvello

# The PostgreSQL tests use a private server that scripts/start-postgres starts
# once (or reuses); a URI already in the environment wins.
PG_URI = $${TARVELLO_TEST_PG_URI:-$$(bash scripts/start-postgres)}

# Every ctest run ends with the C++ tests that did not run and pass (a
# GTEST_SKIP, a disabled test) held to the one list of tests that may not run,
# tests/python/skip_policy.py: with CI set, any other fails the run.
SKIP_POLICY = $(VPY) $(abspath tests/python/skip_policy.py)
CTEST_JUNIT = --output-junit ctest-results.xml

test-cpp: build
	uri="$(PG_URI)" && cd $(BUILD_DIR) && TARVELLO_TEST_PG_URI="$$uri" ctest --output-on-failure -j $(JOBS) $(CTEST_JUNIT)
	$(SKIP_POLICY) ctest $(BUILD_DIR) $(BUILD_DIR)/ctest-results.xml

test-python: build peers-venv
	uri="$(PG_URI)" && TARVELLO_TEST_PG_URI="$$uri" PYTHONPATH=python \
	  TARVELLO_TESTING_DIR=$(abspath $(BUILD_DIR))/testing $(VPY) -m pytest -q -n $(PYTEST_JOBS) tests/python

test: test-cpp test-python

demo: build-module
	$(VPY) examples/quickstart.py

# The C++ harnesses are built here alone: no test runs them.
bench: build
	$(CMAKE) --build $(BUILD_DIR) -j $(JOBS) --target bench_chain_native
	@export TARVELLO_TEST_PG_URI="$(PG_URI)"; for b in $$(ls bench/*.py | grep -v "/_"); do echo "== $$b"; PYTHONPATH=python $(VPY) $$b || exit 1; done

# ASan and UBSan build of the extension and the test module, run under the
# same interpreter with the sanitizer runtime preloaded; the PostgreSQL tests
# use the same private server as the other targets. Every finding is fatal
# (the build has -fno-sanitize-recover=all, the runs halt_on_error) and its
# report reaches the log: ctest prints a failed test's output; pytest captures
# sys.stdout/stderr only (--capture=sys), so a report written to the process's
# own stderr by a worker the report ends is not swallowed with the capture;
# ASan writes the reports of every process, the child interpreters the tests
# start included, under $(ASAN_DIR)/reports, printed at the end, failing the
# run; Clang's runtime writes UBSan's reports there too.
SAN_REPORTS = $(abspath $(ASAN_DIR))/reports
# Test modules that exercise the test doubles alone (the fake LLM vendor, and
# the vendors' official clients against it) and never the extension: the
# sanitizers would check nothing of ours there, so the plain suite alone runs
# them (unless SANITIZE_TESTS names what to run).
SAN_IGNORE := tests/python/provider_runtime/test_fake_vendor_clients.py \
  tests/python/provider_runtime/test_fake_vendor_faults.py
SAN_UBSAN = UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# The runtimes look for a symbolizer on PATH only, where Clang's is not.
SAN_SYMBOLIZER = external_symbolizer_path=$$($(SAN_CXX) -print-prog-name=llvm-symbolizer)
sanitize: venv
	$(call configure_san,$(ASAN_DIR),-DTARVELLO_SANITIZE=ON)
	$(CMAKE) --build $(ASAN_DIR) -j $(JOBS)
	cp python/tarvello_engine/*.py $(ASAN_DIR)/pkg/tarvello_engine/
	rm -rf $(SAN_REPORTS) && mkdir -p $(SAN_REPORTS)
	uri="$(PG_URI)" && cd $(ASAN_DIR) && TARVELLO_TEST_PG_URI="$$uri" $(SAN_UBSAN) ASAN_OPTIONS=halt_on_error=1:$(SAN_SYMBOLIZER) \
	  ctest --output-on-failure -j $(JOBS) $(CTEST_JUNIT)
	$(SKIP_POLICY) ctest $(ASAN_DIR) $(ASAN_DIR)/ctest-results.xml --sanitizer address
	uri="$(PG_URI)" && rc=0 && TARVELLO_TEST_PG_URI="$$uri" \
	  LD_PRELOAD="$$($(SAN_CXX) -print-file-name=libclang_rt.asan-x86_64.so)" \
	  $(SAN_UBSAN) ASAN_OPTIONS=halt_on_error=1:detect_leaks=0:log_path=$(SAN_REPORTS)/asan:$(SAN_SYMBOLIZER) \
	  PYTHONPATH=$(ASAN_DIR)/pkg TARVELLO_TESTING_DIR=$(abspath $(ASAN_DIR))/testing \
	  $(VPY) -m pytest -q -n $(PYTEST_JOBS) --capture=sys -p no:cacheprovider \
	  $(or $(SANITIZE_TESTS),$(addprefix --ignore=,$(SAN_IGNORE)) tests/python) \
	  || rc=$$?; bash scripts/sanitizer-reports $(SAN_REPORTS) || rc=1; exit $$rc

# ThreadSanitizer build of the C++ tests of the libraries that own threads:
# the engine core (worker pools, runs, cancellation), the LLM nodes and
# provider calls, the HTTP transport, the MCP and A2A clients, the program
# runtime and the SQL stores (SQLite and PostgreSQL); the extension is not
# built, nor the tests of a library that starts and shares no thread (canonical
# JSON, codecs), where the race detector has nothing to see. The programs run
# $(JOBS) at a time, longest first; each one's output is printed whole when it
# ends (scripts/run-programs).
TSAN_TESTS := test_tarvello_mcp test_tarvello_base test_ovra_transport test_tarvello_sql test_tarvello_graph \
  test_tarvello_program test_tarvello_tools test_tarvello_hooks test_tarvello_llm \
  test_tarvello_a2a test_tarvello_sqlite
tsan: venv
	$(call configure_san,$(TSAN_DIR),-DTARVELLO_TSAN=ON)
	$(CMAKE) --build $(TSAN_DIR) -j $(JOBS) --target $(TSAN_TESTS)
	$(CMAKE) --build $(TSAN_DIR) --target house_rules
	rm -rf $(TSAN_DIR)/results && mkdir -p $(TSAN_DIR)/results
	uri="$(PG_URI)" && TARVELLO_TEST_PG_URI="$$uri" GTEST_OUTPUT=json:$(abspath $(TSAN_DIR))/results/ \
	  TSAN_OPTIONS="halt_on_error=1 suppressions=$(abspath tests/cpp/tsan.supp) $(SAN_SYMBOLIZER)" \
	  bash scripts/run-programs $(JOBS) $(TSAN_DIR)/logs $(addprefix $(TSAN_DIR)/,$(TSAN_TESTS))
	$(SKIP_POLICY) gtest $(TSAN_DIR)/results/*.json --sanitizer thread

# The pip path, as a user takes it: one wheel (pyproject's build: Release, no
# tests), installed into a fresh venv outside the source tree, imported, and
# the quickstart run there; then the C++ benchmark harnesses, which only `make
# bench` builds otherwise, compiled against the test build.
# The wheel compiles nothing the test build has compiled: its Release flags
# are the line-table build's (pyproject.toml; NONE_FLAGS with
# DEBUG_INFO=none), its CMake tree $(WHEEL_DIR)
# lies beside build/ (ccache compares paths relative to the build folder),
# scikit-build-core and pybind11 are .venv's pinned ones (no isolated build
# environment, whose folder would differ on every run) and it is given the
# same TARVELLO_WERROR and compilers (scikit-build-core would take Python's
# gcc and g++, which ccache tells from CMake's cc and c++ by name), so with
# DEBUG_INFO=lines or none its compiles are ccache hits and it pays for its link. The
# wheel and the fresh venv go to $(PIP_DIR).
WHEEL_DIR ?= build-wheel
PIP_DIR ?= build-pip
BUILD_COMPILER = $$(sed -n 's/^CMAKE_$(1)_COMPILER:FILEPATH=//p' $(BUILD_DIR)/CMakeCache.txt)
wheel-check: venv build
	rm -rf $(PIP_DIR)
	CC="$(call BUILD_COMPILER,C)" CXX="$(call BUILD_COMPILER,CXX)" CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) \
	  $(if $(CCACHE),CMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE) CMAKE_C_COMPILER_LAUNCHER=$(CCACHE)) \
	  $(VPY) -m pip wheel -q --no-deps --no-build-isolation -w $(PIP_DIR)/dist -C build-dir=$(abspath $(WHEEL_DIR)) \
	  -C cmake.define.TARVELLO_WERROR=$(WERROR) $(if $(UNITY_BATCH),-C cmake.define.TARVELLO_UNITY_BATCH=$(UNITY_BATCH)) \
	  $(if $(filter none,$(DEBUG_INFO)),-C cmake.define.CMAKE_CXX_FLAGS_RELEASE="$(NONE_FLAGS)" \
	    -C cmake.define.CMAKE_C_FLAGS_RELEASE="$(NONE_FLAGS)") .
	$(PYTHON) -m venv $(PIP_DIR)/venv
	$(PIP_DIR)/venv/bin/python -m pip install -q $(PIP_DIR)/dist/*.whl
	cd $(PIP_DIR) && env -u PYTHONPATH venv/bin/python -c \
	  "import tarvello_engine, sys; assert '/site-packages/' in tarvello_engine.__file__, tarvello_engine.__file__; print('wheel imports from', tarvello_engine.__file__)"
	cd $(PIP_DIR) && env -u PYTHONPATH venv/bin/python $(abspath examples/quickstart.py)
	$(CMAKE) --build $(BUILD_DIR) -j $(JOBS) --target bench_chain_native

# Applies .clang-format to every C and C++ file of the tree, whatever its
# extension (the one source list, cmake/rules/sources.py, which the size and
# include checks read too), a batch of files to each of $(JOBS) formatters.
format: venv
	$(VPY) cmake/rules/sources.py . --kind cxx -0 | xargs -0 -n 40 -P $(JOBS) $(CLANG_FORMAT) -i --style=file

# Fails, naming the lines, where `make format` would change a file (CI).
format-check: venv
	$(VPY) cmake/rules/sources.py . --kind cxx -0 | xargs -0 -n 40 -P $(JOBS) $(CLANG_FORMAT) --dry-run --Werror --style=file

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(TSAN_DIR) $(WHEEL_DIR) $(PIP_DIR) python/tarvello_engine/*.so
