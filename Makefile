# Convenience wrapper over the CMake presets.
#   make test   install what is missing, build the debug preset (ASan, UBSan), run every test
#   make demo   install what is missing, build the release preset, unpack the generated sample client
.PHONY: all deps test demo release debug clean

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

demo: release
	bash scripts/demo.sh build/release

clean:
	rm -rf build
