# The two commands of the README: `make run` builds and starts the server,
# `make test` builds and runs every test. Both install missing packages first.
#
# `make test` runs the test suite, then the unit tests again under
# AddressSanitizer+UndefinedBehaviorSanitizer, the threaded channel tests under
# ThreadSanitizer, and each fuzz target for a short bounded time.
# `make unit` runs only the plain test suite.
# `make bench` builds the server and runs bench/compare.sh (installs nginx,
# mitmproxy and wrk first; never part of `make test`).
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 20
# The working directory of `make run`: the hook scripts, the reference-data
# caches and the text logs live there, apart from the repository's own files.
RUN_DIR ?= run
BENCH_SECONDS ?= 10
# The tests whose code runs on several threads at once: the pipelined channel,
# the fetches over it, the log queue, the workers, the status cache, start-up
# and the graceful stop, the chat handler, the afterlife page, log archiving,
# the reference-data check, the session's item cell that page and chat scripts
# share, the session table, the queue draining, script runs (each bounded on
# its own thread), the reused threads and the log files written by the writer
# and the workers.
TSAN_TESTS ?= test_foundation_http_upstream_connection test_foundation_http_fetch test_foundation_logging \
  test_server_workers test_server_request_context test_server_startup test_server_chat_handler \
  test_server_afterlife test_data_log_archive test_data_data_update_check test_scripting_api_item_data \
  test_server_server_sessions test_server_queue_drain test_scripting_script_run \
  test_foundation_reusable_threads test_foundation_log_files

.PHONY: run test unit build deps configure sanitize tsan fuzz bench clean

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	bash scripts/prepare-run-directory.sh $(RUN_DIR)
	cd $(RUN_DIR) && exec $(abspath $(BUILD_DIR))/tamblor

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
	cmake --build $(BUILD_DIR)-tsan -j $(JOBS) --target $(TSAN_TESTS)
	set -e; for t in $(TSAN_TESTS); do \
	  echo "== $$t under ThreadSanitizer"; \
	  TSAN_OPTIONS=halt_on_error=1 timeout 600 ./$(BUILD_DIR)-tsan/tests/$$t --gtest_brief=1; \
	done

fuzz: deps
	@if [ -f scripts/run-fuzzers.sh ]; then bash scripts/run-fuzzers.sh $(FUZZ_SECONDS); else echo "no fuzz targets"; fi

bench: build
	bash bench/compare.sh $(BENCH_SECONDS)

clean:
	rm -rf $(BUILD_DIR) $(BUILD_DIR)-asan $(BUILD_DIR)-tsan
