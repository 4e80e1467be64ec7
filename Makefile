# The front door. `make test` and `make run` install what the build needs first.
PRESET ?= ci

.PHONY: setup test build engine run bench clean

setup:
	@./scripts/setup

build: setup
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build --preset $(PRESET)

test: build
	@ctest --preset $(PRESET)

# What `make run` needs and nothing more: the engine and the sandbox program it starts.
engine: setup
	@cmake --preset release >/dev/null
	@cmake --build --preset release --target pellakin

run: engine
	./build/release/engine/pellakin serve

bench: setup
	@cmake --preset bench >/dev/null
	@cmake --build --preset bench
	@./bench/run build/bench

clean:
	rm -rf build
