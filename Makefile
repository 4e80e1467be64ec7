# The front door. `make test` and `make run` install what the build needs first.
PRESET ?= ci

.PHONY: setup test test-tsan build engine run desktop package bench fuzz clean

setup:
	@./scripts/setup

# A build folder that a run as root left (`sudo make run`) stops cmake with a page of errors about
# files it cannot write: say whose the first such file is and what to remove, before cmake starts.
# $(1): the preset's folder under build/.
own_build = @if [ "$$(id -u)" != 0 ]; then \
	  me=$$(id -u); gone=build; theirs=$$(find build -maxdepth 0 ! -user $$me 2>/dev/null); \
	  if [ -z "$$theirs" ] && [ -e build/$(1) ]; then gone=build/$(1); theirs=$$(find build/$(1) ! -user $$me -print -quit); fi; \
	  if [ -n "$$theirs" ]; then \
	    echo "make: $$theirs belongs to $$(stat -c %U "$$theirs"), not to $$(id -un), so this build cannot write there (a build run as root?): remove $$gone (sudo rm -rf $$gone), then run make again" >&2; \
	    exit 1; \
	  fi; \
	fi

build: setup
	$(call own_build,$(PRESET))
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build --preset $(PRESET)

test: build
	@ctest --preset $(PRESET)

# The unit tests of the modules that run concurrent work, under ThreadSanitizer (not part of `test`).
TSAN_TESTS = base/async/async_tests base/process/process_tests base/rt/base_rt_tests engine/src/rt/rt_tests engine/src/run/run_tests \
	engine/src/turn/turn_tests engine/acp_tests engine/src/ipc/ipc_tests engine/src/remote/remote_tests
# Left to `make test`: a test of how a listener's places are shared over seconds of slow readers,
# whose timing the sanitizer's slowdown distorts (it is of fairness, not of threads).
TSAN_FILTER = -RemoteServer.SlowReadersOnManyAddressesKeepANewcomerOut
test-tsan: setup
	$(call own_build,tsan)
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan --target $(notdir $(TSAN_TESTS))
	@cd build/tsan && for t in $(TSAN_TESTS); do \
	  echo "$$t"; \
	  PELLAKIN_TEST_BIN_DIR=$$PWD/engine TSAN_OPTIONS="suppressions=$(CURDIR)/scripts/tsan.supp halt_on_error=1" \
	    ./$$t --gtest_brief=1 --gtest_filter='$(TSAN_FILTER)' || exit 1; \
	done

# What `make run` needs and nothing more: the engine and the sandbox program it starts, built
# lighter (-Og) than the package so that a first `make run` is quick.
engine: setup
	$(call own_build,release)
	@cmake --preset release >/dev/null
	@cmake --build --preset release --target pellakin

run: engine
	./build/release/engine/pellakin serve

# The desktop program and its engine, optimised as the benchmarks measure them, in the install
# layout of build/package/stage (cmake/install_layout.cmake), started from there.
desktop: setup
	$(call own_build,package)
	@cmake --preset package >/dev/null
	@cmake --build --preset package --target stage
	./build/package/stage/bin/corvessa-desktop

# The Debian package of that layout, build/package/corvessa_<version>_amd64.deb.
package: setup
	$(call own_build,package)
	@cmake --preset package >/dev/null
	@cmake --build --preset package
	@cd build/package && cpack -G DEB

bench: setup
	$(call own_build,bench)
	@cmake --preset bench >/dev/null
	@cmake --build --preset bench
	@./bench/run build/bench

# Every fuzz target for FUZZ_SECONDS each (fuzz/run.sh); what they find stays in build/fuzz.
FUZZ_SECONDS ?= 60
fuzz: setup
	@./fuzz/run.sh $(FUZZ_SECONDS)

clean:
	rm -rf build
