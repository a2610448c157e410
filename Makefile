# thornbeck: the two commands that matter are `make demo` and `make test`.
# Both install missing Debian packages first when run as root.

BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= 4
CMAKE_FLAGS ?=

.PHONY: all deps build asan test unit-test demo bench bench-scale rpkg python fuzz clean

all: build

deps:
	@sh scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTHORNBECK_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# Unit and end-to-end tests in the Release and the sanitizer build, then the
# R package's tests in the real R host and a brief fuzzing run.
test: build asan
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)
	@if [ -f R-package/tools/test.sh ]; then sh R-package/tools/test.sh; fi
	@if [ -f python/tools/test.sh ]; then sh python/tools/test.sh $(BUILD); fi
	@if [ -f fuzz/run.sh ]; then sh fuzz/run.sh --brief; fi

demo: build
	@sh scripts/demo.sh $(BUILD)

bench:
	@sh scripts/install-deps.sh bench
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DTHORNBECK_BUILD_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)
	@for script in bench/*.sh; do sh "$$script" $(BUILD) || exit 1; done

# Ten million rows: a regression and a 2-class forest of 10 trees on every
# core, by the command line and the R package next to ranger and
# scikit-learn (bench/memory_peers.sh), each program bounded to
# MEMORY_LIMIT_GB (default 8) of memory (a memory cgroup as root, else address
# space), beyond which it is
# recorded as out of memory. Not part of `make test` or `make bench`: it
# takes about an hour and much of the machine's memory.
bench-scale: build
	@sh scripts/install-deps.sh bench
	@sh R-package/tools/build.sh $(BUILD)
	ROWS=10000000 TREES=10 THREADS=$$(nproc) MEMORY_LIMIT_GB=$${MEMORY_LIMIT_GB:-8} \
	  sh bench/memory_peers.sh $(BUILD)

rpkg: build
	@sh R-package/tools/build.sh

# Installs the Python package into the venv VENV (made with
# `/usr/bin/python3 -m venv --system-site-packages VENV`), or, without VENV,
# only builds it in $(BUILD)/python.
python: build
	@if [ -n "$(VENV)" ]; then "$(VENV)/bin/python" -m pip install --no-build-isolation ./python; fi

fuzz: deps
	@sh fuzz/run.sh

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
