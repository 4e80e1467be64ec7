# The front door. `make test` and `make run` install what the build needs first.
PRESET ?= ci
space := $(subst ,, )

.PHONY: setup test test-tsan build run bench clean

setup:
	@./scripts/setup

build: setup
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build --preset $(PRESET)

test: build
	@ctest --preset $(PRESET)

# The unit tests of the modules that run concurrent work, under ThreadSanitizer (not part of `test`).
TSAN_MODULES = async process rt run turn acp ipc remote
test-tsan: setup
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan --target $(addsuffix _tests,$(TSAN_MODULES))
	@ctest --preset tsan -L '^module_($(subst $(space),|,$(TSAN_MODULES)))$$'

run: setup
	@cmake --preset release >/dev/null
	@cmake --build --preset release --target pellakin
	./build/release/engine/pellakin serve

bench: setup
	@cmake --preset bench >/dev/null
	@cmake --build --preset bench
	@./bench/run build/bench

clean:
	rm -rf build
