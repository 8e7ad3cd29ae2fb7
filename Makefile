# Set-up, build and test entry points. `make run` and `make test` install whatever is missing.
JOBS   ?= $(shell nproc)
CMAKE_FLAGS ?=
ifeq ($(CI),true)
CMAKE_FLAGS += -DTALLYRIG_WERROR=ON
endif

.PHONY: deps build run test test-fast bench demo package clean format

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build build -j$(JOBS)

run: build
	./build/tallyrig

# Every test: the unit tests under AddressSanitizer+UBSan, the concurrency tests under
# ThreadSanitizer, then the whole suite (unit, integration, browser) on the release build.
test: build
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTALLYRIG_UNIT_ONLY=ON \
	  -DTALLYRIG_SANITIZE=address,undefined $(CMAKE_FLAGS)
	cmake --build build-asan -j$(JOBS) --target tallyrig_tests
	ctest --test-dir build-asan --output-on-failure -j$(JOBS) -L unit
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALLYRIG_UNIT_ONLY=ON \
	  -DTALLYRIG_SANITIZE=thread $(CMAKE_FLAGS)
	cmake --build build-tsan -j$(JOBS) --target tallyrig_tests
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -j$(JOBS) -L unit -R 'Concurren|Poller|DeviceTable'
	ctest --test-dir build --output-on-failure -j$(JOBS)

# Only the release build's suite, for a quick check while working.
test-fast: build
	ctest --test-dir build --output-on-failure -j$(JOBS)

bench: build
	@if [ -x scripts/bench ]; then scripts/bench; else echo "no benchmarks yet"; fi

demo: build
	scripts/demo

package: build
	cd build && cpack -G DEB

format:
	clang-format -i $$(git ls-files '*.h' '*.cc')

clean:
	rm -rf build build-asan build-tsan
