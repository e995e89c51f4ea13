# The two commands of the README: `make run` builds and starts the server,
# `make test` builds and runs every test. Both install missing packages first.
#
# `make test` runs the test suite, then the unit tests again under
# AddressSanitizer+UndefinedBehaviorSanitizer, the threaded channel tests under
# ThreadSanitizer, and each fuzz target for a short bounded time.
# `make unit` runs only the plain test suite.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 30
TSAN_TESTS ?= channel|Channel|pipelin|Pipelin

.PHONY: run test unit build deps configure sanitize tsan fuzz clean

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/tamblor

unit: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 300

test: unit sanitize tsan fuzz

sanitize: deps
	cmake -S . -B $(BUILD_DIR)-asan -DCMAKE_BUILD_TYPE=Debug -DTAMBLOR_BUILD_BENCHMARKS=OFF \
	  -DCMAKE_CXX_FLAGS="-O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
	cmake --build $(BUILD_DIR)-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 ctest --test-dir $(BUILD_DIR)-asan --output-on-failure -j $(JOBS) --timeout 300

tsan: deps
	cmake -S . -B $(BUILD_DIR)-tsan -DCMAKE_BUILD_TYPE=Debug -DTAMBLOR_BUILD_BENCHMARKS=OFF \
	  -DCMAKE_CXX_FLAGS="-O1 -g -fsanitize=thread"
	cmake --build $(BUILD_DIR)-tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir $(BUILD_DIR)-tsan --output-on-failure -j $(JOBS) --timeout 300 -R '$(TSAN_TESTS)'

fuzz: deps
	@if [ -f scripts/run-fuzzers.sh ]; then bash scripts/run-fuzzers.sh $(FUZZ_SECONDS); else echo "no fuzz targets"; fi

clean:
	rm -rf $(BUILD_DIR) $(BUILD_DIR)-asan $(BUILD_DIR)-tsan
