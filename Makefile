# Convenience wrapper over the CMake presets.
#   make test   install what is missing, build the debug preset (ASan, UBSan), run every test
#   make demo   install what is missing, build the release preset, unpack the generated sample client
#   make bench  build the release preset and run the benchmarks (bench/README.md)
#   make fuzz   build the fuzz preset (clang, libFuzzer) and run every fuzz target for FUZZ_SECONDS
.PHONY: all deps test demo release debug clean fuzz bench

# Seconds each fuzz target runs for (all at once), and worker processes per target.
FUZZ_SECONDS ?= 600
FUZZ_WORKERS ?= 1

all: release

deps:
	@bash scripts/install-deps.sh

release: deps
	cmake --preset release
	cmake --build --preset release

debug: deps
	cmake --preset debug
	cmake --build --preset debug

test: debug
	ctest --preset debug
	$(MAKE) fuzz FUZZ_SECONDS=60 FUZZ_WORKERS=1

demo: release
	bash scripts/demo.sh build/release

bench: release
	bash bench/run.sh build/release

fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz
	bash fuzz/run_fuzzers.sh build/fuzz $(FUZZ_SECONDS) $(FUZZ_WORKERS)

clean:
	rm -rf build
