# Everything runs inside .venv, made with CPython 3.10 when missing.
PYTHON ?= python3.10
VENV := .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip --disable-pip-version-check
# One build tree per virtual environment, so that several can be built side by side.
BUILD_DIR ?= build/$(notdir $(VENV))
PIP_BUILD := --config-settings=build-dir=$(BUILD_DIR)

.PHONY: demo test install install-test lint bench sanitize wheel-check clean

$(PY):
	$(PYTHON) -m venv $(VENV)
	$(PIP) install --upgrade pip

install: $(PY)
	$(PIP) install $(PIP_BUILD) .

install-test: $(PY)
	$(PIP) install $(PIP_BUILD) ".[test]"

demo: install
	$(PY) examples/demo.py

test: install-test
	$(PY) -m pytest

clean:
	rm -rf build dist bench/build

# Pinned so that a lint result means the same on every machine.
LINT_TOOLS := ruff==0.17.7 mypy==2.4.1 clang-format==23.1.5 clang-tidy==23.1.7

lint: install
	$(PIP) install $(LINT_TOOLS)
	bash tools/lint.sh $(VENV) $(BUILD_DIR)

wheel-check: $(PY)
	bash tools/wheel_check.sh $(PY) $(PYTHON)

# Benchmark, not part of the tests: the module against a plain-Python helper and a C++ floor,
# counted by callgrind (bench/README.md). The module is installed unstripped, so that the
# profile names its functions; the floor is built beside it and never installed.
BENCH_BUILD := bench/build/$(notdir $(VENV))
bench: $(PY)
	command -v valgrind >/dev/null 2>&1 || (apt-get update && apt-get install -y valgrind)
	$(PIP) install $(PIP_BUILD) --config-settings=install.strip=false .
	$(PIP) install cmake matplotlib
	$(VENV)/bin/cmake -S bench/floor -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$(abspath $(PY))
	$(VENV)/bin/cmake --build $(BENCH_BUILD)
	$(PY) bench/run.py --floor-dir $(BENCH_BUILD)

# The whole suite against an AddressSanitizer + UndefinedBehaviorSanitizer build, in a venv and
# build tree of its own, installed unstripped. The interpreter is not instrumented, so the
# sanitizer runtimes are preloaded; PYTHONMALLOC=malloc lets them see every allocation. Leak
# reports are off because the interpreter's own at exit would drown them (the module's leaks
# are what tests/test_leaks.py measures); any undefined behaviour report ends the run.
SANITIZE_VENV := .venv-asan
SANITIZE_PY := $(SANITIZE_VENV)/bin/python
SANITIZE_ENV = LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

sanitize:
	$(MAKE) VENV=$(SANITIZE_VENV) $(SANITIZE_PY)
	QUORIN_SANITIZE=ON $(SANITIZE_PY) -m pip --disable-pip-version-check install \
		--config-settings=build-dir=build/$(SANITIZE_VENV) --config-settings=install.strip=false ".[test]"
	$(SANITIZE_PY) -c "import importlib.util, sys; \
		path = importlib.util.find_spec('quorin_models.classes.builder.ast_generator.helpers.build_validator_node').origin; \
		sys.exit(None if b'__asan_init' in open(path, 'rb').read() else path + ' is not instrumented')"
	$(SANITIZE_ENV) $(SANITIZE_PY) -m pytest
