# Convenience wrapper over the CMake presets.
#   make test   install what is missing, build the debug preset (ASan, UBSan), run every test
#   make demo   install what building needs, build the release preset, unpack the generated sample client
#   make bench  build the release preset and run the benchmarks (bench/README.md)
#   make test-windows  cross-build the mingw preset (Windows x86-64) and run its tests under Wine
#   make dist   the Windows zip and the Linux .deb in build/dist/
#   make install  build the install preset (no tests) and install under PREFIX (default /usr/local)
#   make test-tsan  build the tsan preset (ThreadSanitizer) and run the unpacking and hostile tests
#   make test-limits  run the unpacking under address-space limits (release build)
#   make fuzz   build the fuzz preset (clang, libFuzzer) and run every fuzz target for FUZZ_SECONDS
.PHONY: all deps deps-build test demo release debug clean fuzz mingw test-windows test-tsan test-limits dist bench install

# Seconds each fuzz target runs for (all at once), and worker processes per target.
FUZZ_SECONDS ?= 600
FUZZ_WORKERS ?= 1

all: release

# Everything the tests, the Windows build, the fuzzers and the benchmarks
# need; deps-build only what building and running the programs need.
deps:
	@bash scripts/install-deps.sh

deps-build:
	@bash scripts/install-deps.sh build

release: deps-build
	cmake --preset release
	cmake --build --preset release

debug: deps
	cmake --preset debug
	cmake --build --preset debug

test: debug
	ctest --preset debug
	$(MAKE) test-limits
	$(MAKE) test-tsan
	$(MAKE) test-windows
	$(MAKE) fuzz FUZZ_SECONDS=60 FUZZ_WORKERS=1

# The file pass on many threads, its tests under ThreadSanitizer (the
# hostile rows on one thread start no threads and are left to the debug build).
TSAN_TESTS = src/unpack/unpack_test src/unpack/file_pass_memory_test \
             tests/hostile/hostile_archive_test tests/hostile/target_test \
             tests/hostile/machine_fault_test
test-tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan --target $(notdir $(TSAN_TESTS))
	set -e; for t in $(TSAN_TESTS); do \
	  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  QUARLEX_SOURCE_DIR=$(CURDIR) build/tsan/$$t --gtest_filter=-*/*Jobs1; done

# Runs under process limits, with the release build (sanitizers reserve more
# address space than the limits leave).
test-limits: deps
	cmake --preset release
	cmake --build --preset release --target quarlex-cli make_sample_client make_bench_archives
	bash tests/limits/address_space_test.sh build/release/quarlex-cli \
	  build/release/tools/make_sample_client build/release/bench/make_bench_archives

mingw: deps
	cmake --preset mingw
	cmake --build --preset mingw

test-windows: mingw
	bash tests/wine/run_windows_tests.sh

# The Windows zip from the mingw build; the Linux .deb from a release build
# without the tests (packaging/build_deb.sh, in build/deb/).
dist: mingw deps
	cpack --config build/mingw/CPackConfig.cmake -B build/dist
	bash packaging/check_zip.sh build/dist/quarlex-*-windows-x86_64.zip
	bash packaging/build_deb.sh
	cp build/deb/*.deb build/dist/
	rm -rf build/dist/_CPack_Packages
	@ls -l build/dist

demo: release
	bash scripts/demo.sh build/release

bench: deps release
	bash bench/run.sh build/release

fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz
	bash fuzz/run_fuzzers.sh build/fuzz $(FUZZ_SECONDS) $(FUZZ_WORKERS)

PREFIX ?= /usr/local
install: deps-build
	cmake --preset install
	cmake --build --preset install
	cmake --install build/install --prefix $(PREFIX)

clean:
	rm -rf build
