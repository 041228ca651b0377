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
