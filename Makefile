# The two commands of the README: `make demo` and `make test`.
BUILD      ?= build
ASAN_BUILD ?= build-asan
COVERAGE_BUILD ?= build-coverage
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_ARGS ?=

.PHONY: all build demo test test-asan test-cluster bench bench-python fuzz package coverage clean windows windows32 test-windows

# make's own "Entering directory" lines, for every make below this one
# (cmake --build's included), say nothing a user needs.
MAKEFLAGS += --no-print-directory

# ctest, then the tests it skipped with their reasons; ctest's status.
CTEST = rm -f ctest-report.xml; ctest --output-on-failure -j $(JOBS) --output-junit ctest-report.xml; status=$$?; \
	sh $(CURDIR)/tests/skipped_tests.sh ctest-report.xml; exit $$status

all: build

build:
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	sh examples/demo.sh $(BUILD)

test: build
	cd $(BUILD) && $(CTEST)

# The same tests under AddressSanitizer, UndefinedBehaviorSanitizer and
# LeakSanitizer.
test-asan:
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLEVELKIT_SANITIZE=ON $(CMAKE_ARGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && export ASAN_OPTIONS=detect_leaks=1 && $(CTEST)

# The cluster recipes of examples/cluster/ run for real: a single-node Slurm
# of its own (Debian's slurm-wlm and munge; the daemons run as the user,
# root in CI) runs slurm-night.sh, and a local Dask cluster of 3 workers
# (python3-distributed) runs dask_night.py; both nights' outputs must be
# byte for byte those of one levelbatch run. Fails when either cannot run.
test-cluster: build
	bash tests/cluster/run.sh $(BUILD)

# Speed and memory of levelmap and levelfix against the plain reference
# programs (and Siril, when siril-cli is installed) on synthetic 16 and
# 61 Mpx frames; about 2.5 GB of scratch space in $TMPDIR, removed after.
# BENCH_ARGS: e.g. --runs 7 --sizes 61 (see bench/README.md).
# Then levelbatch on a night's frames (batchbench; BATCH_BENCH_ARGS, e.g.
# --frames 100); levelbatch's bias, darks and cosmetic correction against
# cp and Siril (calibbench; CALIB_BENCH_ARGS, the same options); levelstack:
# 30 flats of 61 Mpx against cat, Siril and ccdproc (where installed) and the reference, about 3.7 GB more
# (STACKBENCH_ARGS: e.g. --runs 5 --flats 50, see bench/stackbench.cpp);
# levelview drawing a gain map (viewbench; VIEW_BENCH_ARGS, e.g.
# --runs 5); last the Python module (bench-python). See bench/README.md.
bench: build
	cmake --build $(BUILD) --target levelbench -j $(JOBS)
	$(BUILD)/bin/levelbench $(BENCH_ARGS)
	cmake --build $(BUILD) --target batchbench -j $(JOBS)
	$(BUILD)/bin/batchbench $(BATCH_BENCH_ARGS)
	cmake --build $(BUILD) --target calibbench -j $(JOBS)
	$(BUILD)/bin/calibbench $(CALIB_BENCH_ARGS)
	cmake --build $(BUILD) --target stackbench -j $(JOBS)
	$(BUILD)/bin/stackbench $(STACKBENCH_ARGS)
	cmake --build $(BUILD) --target viewbench -j $(JOBS)
	$(BUILD)/bin/viewbench $(VIEW_BENCH_ARGS)
	$(MAKE) bench-python

# The Python module against ccdproc (bench/pybench.py; PY_BENCH_ARGS, e.g.
# --runs 5 --sizes 20x2048): about 1.5 GB of scratch space and, for
# ccdproc's 40 frames of 16 Mpx, several minutes.
bench-python: build
	/usr/bin/python3 bench/pybench.py --bin $(BUILD)/bin --python $(BUILD)/python $(PY_BENCH_ARGS)

# Every fuzz target for FUZZ_SECONDS each (libFuzzer with the sanitizers, seeds
# in fuzz/corpus/); fails when any of them finds a crash or a hang.
fuzz:
	FUZZ_JOBS=$(FUZZ_JOBS) bash fuzz/run.sh $(or $(FUZZ_SECONDS),60)

# The Debian package, $(BUILD)/levelkit_<version>_<arch>.deb (CPack).
package: build
	cd $(BUILD) && cpack

# make test on a build with gcov counters, then a line and a branch summary
# per file of the library, the modules and the programs (and
# $(COVERAGE_BUILD)/coverage/index.html, the sources marked line by line).
# For reading: no figure fails the run. gcov counts calls that end the
# process (exit in a child of a test) as negative returns: those lines are
# skipped.
COVERAGE_FILTERS = --exclude 'tests/' --exclude 'bench/' --exclude 'fuzz/' --exclude 'examples/' --exclude 'build[^/]*/'
coverage:
	cmake -S . -B $(COVERAGE_BUILD) -DCMAKE_BUILD_TYPE=Debug -DLEVELKIT_COVERAGE=ON $(CMAKE_ARGS)
	find $(COVERAGE_BUILD) -name '*.gcda' -delete
	$(MAKE) test BUILD=$(COVERAGE_BUILD) CMAKE_ARGS="-DCMAKE_BUILD_TYPE=Debug -DLEVELKIT_COVERAGE=ON $(CMAKE_ARGS)"
	mkdir -p $(COVERAGE_BUILD)/coverage
	gcovr -r . $(COVERAGE_BUILD) $(COVERAGE_FILTERS) -j $(JOBS) \
	  --exclude-unreachable-branches --exclude-throw-branches --gcov-ignore-parse-errors \
	  --json $(COVERAGE_BUILD)/coverage/coverage.json \
	  --html-details $(COVERAGE_BUILD)/coverage/index.html
	gcovr -a $(COVERAGE_BUILD)/coverage/coverage.json --txt $(COVERAGE_BUILD)/coverage/lines.txt
	gcovr -a $(COVERAGE_BUILD)/coverage/coverage.json -b --txt $(COVERAGE_BUILD)/coverage/branches.txt
	cat $(COVERAGE_BUILD)/coverage/lines.txt $(COVERAGE_BUILD)/coverage/branches.txt

# Windows: every program as a 64-bit .exe in $(WIN_BUILD)/bin, cross-built
# with mingw-w64 (README, "Windows").
WIN_BUILD ?= build-windows
windows:
	cmake -S . -B $(WIN_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	  -DLEVELKIT_GTEST_SOURCE=/usr/src/googletest $(WIN_CMAKE_ARGS)
	cmake --build $(WIN_BUILD) -j $(JOBS)

# 32-bit Windows, built only (the programs, no tests): Debian's Wine runs
# 32-bit programs only with wine32 from the i386 architecture.
WIN32_BUILD ?= build-windows32
windows32:
	cmake -S . -B $(WIN32_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake -DLEVELKIT_TESTS=OFF $(WIN_CMAKE_ARGS)
	cmake --build $(WIN32_BUILD) -j $(JOBS)

# The tests of the Windows build under Wine, then the Linux and the Windows
# programs on the same inputs, whose files and output must be the same.
test-windows: windows build
	sh tests/windows/run.sh $(WIN_BUILD) $(BUILD) $(JOBS)


clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(COVERAGE_BUILD) $(WIN_BUILD) $(WIN32_BUILD)
