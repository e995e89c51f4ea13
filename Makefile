# The two commands of the README: `make run` builds and starts the server,
# `make test` builds and runs every test. Both install missing packages first.
#
# `make test` runs the test suite, then the whole suite again under
# AddressSanitizer+UndefinedBehaviorSanitizer, the tests of threaded code
# (TSAN_TESTS) under ThreadSanitizer, and each fuzz target for a short bounded
# time.
# `make unit` runs only the plain test suite.
# `make bench` builds the server and runs bench/compare.sh (installs nginx,
# mitmproxy and wrk first; never part of `make test`).
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 20
# The working directory of `make run`: the hook scripts, the reference-data
# caches and the text logs live there, apart from the repository's own files.
RUN_DIR ?= run
RUN_BUILD_DIR ?= $(RUN_DIR)/build
BENCH_SECONDS ?= 10
# The tests whose code runs on several threads at once: the pipelined channel,
# the fetches over it, the log queue, the workers, the status cache, start-up
# and the graceful stop, the chat handler, the afterlife page, log archiving,
# the reference-data check, the session's item cell that page and chat scripts
# share, the session table, the queue draining, script runs (each bounded on
# its own thread), the script texts they share, the reused threads, the log
# files written by the writer and the workers, the budget of page texts waiting
# for the page-load log, the browser's answer that the worker starts
# writing and its connection thread finishes, and the state files a writer
# thread replaces beside the requests.
TSAN_TESTS ?= test_foundation_http_upstream_connection test_foundation_http_fetch test_foundation_logging \
  test_server_workers test_server_request_context test_server_startup test_server_chat_handler \
  test_server_afterlife test_data_log_archive test_data_data_update_check test_scripting_api_item_data \
  test_server_server_sessions test_server_queue_drain test_scripting_script_run \
  test_foundation_reusable_threads test_foundation_log_files test_scripting_lua_prepared_states \
  test_foundation_channel test_server_connections test_scripting_lua_chunk test_session_state_files

.PHONY: run test unit build deps configure sanitize tsan fuzz bench clean \
  test-trees tree-plain tree-asan tree-tsan tree-fuzz

# How each tree is configured and how its tests run, in one place for the
# single-stage targets (`make unit`, `make sanitize`, ...) and for `make test`.
CONFIGURE_PLAIN = cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo
CONFIGURE_RUN = cmake -S . -B $(RUN_BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMBLOR_BUILD_TESTS=OFF \
  -DTAMBLOR_BUILD_BENCHMARKS=OFF
# -O0: the sanitizers find the same faults, and the tree compiles in a third
# of the time -O1 takes.
CONFIGURE_ASAN = cmake -S . -B $(BUILD_DIR)-asan -DCMAKE_BUILD_TYPE=Debug -DTAMBLOR_BUILD_BENCHMARKS=OFF \
  -DCMAKE_CXX_FLAGS="-O0 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
CONFIGURE_TSAN = cmake -S . -B $(BUILD_DIR)-tsan -DCMAKE_BUILD_TYPE=Debug -DTAMBLOR_BUILD_BENCHMARKS=OFF \
  -DCMAKE_CXX_FLAGS="-O1 -g -fsanitize=thread"
RUN_UNIT = ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 300
RUN_ASAN = ASAN_OPTIONS=detect_leaks=1 ctest --test-dir $(BUILD_DIR)-asan --output-on-failure -j $(JOBS) --timeout 300
RUN_TSAN = set -e; for t in $(TSAN_TESTS); do \
	  echo "== $$t under ThreadSanitizer"; \
	  TSAN_OPTIONS=halt_on_error=1 timeout 600 ./$(BUILD_DIR)-tsan/tests/$$t --gtest_brief=1; \
	done
RUN_FUZZ = bash scripts/run-fuzzers.sh $(FUZZ_SECONDS)

deps:
	bash scripts/install-deps.sh

configure: deps
	$(CONFIGURE_PLAIN)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# `make run` builds only the server, in a tree of its own inside the run
# directory, with only the packages the server needs: a first run installs no
# test tools and writes nothing into the repository outside $(RUN_DIR).
run:
	bash scripts/install-deps.sh --run
	$(CONFIGURE_RUN)
	cmake --build $(RUN_BUILD_DIR) -j $(JOBS) --target tamblor
	bash scripts/prepare-run-directory.sh $(RUN_DIR)
	cd $(RUN_DIR) && exec $(abspath $(RUN_BUILD_DIR))/tamblor

unit: build
	$(RUN_UNIT)

# The four trees build side by side, sharing one pool of $(JOBS) compile jobs
# (each `cmake --build` without -j takes its jobs from the pool of the make
# that runs it), so no core idles while one tree links; then the stages run
# one after the other.
test: deps
	$(MAKE) --no-print-directory -j $(JOBS) test-trees
	$(RUN_UNIT)
	$(RUN_ASAN)
	$(RUN_TSAN)
	+$(RUN_FUZZ)

test-trees: tree-plain tree-asan tree-tsan tree-fuzz

tree-plain:
	$(CONFIGURE_PLAIN)
	+cmake --build $(BUILD_DIR)

tree-asan:
	$(CONFIGURE_ASAN)
	+cmake --build $(BUILD_DIR)-asan

tree-tsan:
	$(CONFIGURE_TSAN)
	+cmake --build $(BUILD_DIR)-tsan --target $(TSAN_TESTS)

tree-fuzz:
	+bash scripts/run-fuzzers.sh --build-only

sanitize: deps
	$(CONFIGURE_ASAN)
	cmake --build $(BUILD_DIR)-asan -j $(JOBS)
	$(RUN_ASAN)

tsan: deps
	$(CONFIGURE_TSAN)
	cmake --build $(BUILD_DIR)-tsan -j $(JOBS) --target $(TSAN_TESTS)
	$(RUN_TSAN)

fuzz: deps
	+$(RUN_FUZZ)

bench: build
	bash bench/compare.sh $(BENCH_SECONDS)

clean:
	rm -rf $(BUILD_DIR) $(BUILD_DIR)-asan $(BUILD_DIR)-tsan build-fuzz
