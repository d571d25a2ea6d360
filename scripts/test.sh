#!/usr/bin/env bash
# Builds everything under AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test, then runs the thread-heavy tests again under
# ThreadSanitizer in a build of their own. Usage: scripts/test.sh [ctest arguments...]
# (the arguments apply to the first pass). QUORVEL_TEST_DEBUG_FLAGS replaces the
# debug flags (default "-g -O1"; CI uses "-g1 -O1": line tables keep the
# sanitizers' reports at file and line, and the builds take a quarter less time).
# The tests' own code is compiled unoptimised (QUORVEL_TEST_CODE_FLAGS): it is
# most of what these builds compile and costs a third of the time that way,
# while the code under test keeps the debug flags' optimisation. The tests run
# two per core: most of their time is spent waiting on the timeouts, lingers and
# peers they prove, not on a core.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
test_jobs=$((2 * $(nproc)))
debug_flags=${QUORVEL_TEST_DEBUG_FLAGS:-"-g -O1"}
build=build/test
# The benchmarks are run from builds of their own (scripts/*_bench.sh); no test runs them.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="$debug_flags" \
  -DQUORVEL_TEST_CODE_FLAGS=-O0 -DQUORVEL_SANITIZE=ON -DQUORVEL_WERROR=ON \
  -DQUORVEL_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
ctest --test-dir "$build" --output-on-failure -j "$test_jobs" "$@"

# ThreadSanitizer cannot be combined with AddressSanitizer: a second build,
# only of the binaries whose tests run many threads (cross-process calls among them).
tsan=build/tsan
tsan_tests=(platform_net_test platform_thread_test dime_test server_logs_test server_config_test
            server_soap_server_test
            braskel_test server_core_test braskel_http_test remote_call_test digestauth_test
            server_forward_http_test platform_registry_test platform_com_test server_wsdl_cache_test
            jorvane_test jorvane_host_test wsdl_test)
cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="$debug_flags" \
  -DQUORVEL_TEST_CODE_FLAGS=-O0 -DQUORVEL_TSAN=ON -DQUORVEL_WERROR=ON \
  -DQUORVEL_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$tsan" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target "${tsan_tests[@]}"
regex="^($(IFS='|'; echo "${tsan_tests[*]}"))\$"
ctest --test-dir "$tsan" --output-on-failure -j "$test_jobs" -R "$regex"
