# Build helpers shared by every folder.

add_compile_options(-Wall -Wextra)
if(QUORVEL_WERROR)
  add_compile_options(-Werror)
endif()
if(QUORVEL_SANITIZE AND QUORVEL_TSAN)
  message(FATAL_ERROR "QUORVEL_SANITIZE and QUORVEL_TSAN cannot be combined")
endif()
if(QUORVEL_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(QUORVEL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# quorvel_library(<name> <sources>...): one of the system's own static libraries.
function(quorvel_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

# quorvel_component(<name> SOURCES <files>... LIBS <libs>...): an in-process
# component library that exports only the four Dll* entry points.
function(quorvel_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "lib")
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} qvplatform)
  target_link_options(${name} PRIVATE
    "-Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/component.map" -Wl,--no-undefined)
endfunction()

# The test framework's headers, parsed once into a precompiled header that the
# test binaries share (quorvel_test). GCC refuses a header built with other
# settings and -Werror turns that into a failed build, so a mismatch cannot
# silently cost the time back. The sources keep their own includes.
set(QUORVEL_TEST_PCH_HEADERS <gtest/gtest.h> <gmock/gmock.h>)
# The Qt headers most of the views include, for the GUI targets.
set(QUORVEL_QT_PCH_HEADERS <QApplication> <QWidget> <QDialog> <QLabel> <QLineEdit> <QPushButton>
    <QGroupBox> <QBoxLayout> <QFormLayout>)
# Flags for the tests' own code only, after the build's (scripts/test.sh gives -O0:
# the test code is most of what the sanitizer builds compile, three times faster
# unoptimised, while the libraries it drives keep the build's optimisation).
set(QUORVEL_TEST_CODE_FLAGS "" CACHE STRING "Extra compile flags for the test binaries' own sources")
separate_arguments(QUORVEL_TEST_CODE_OPTIONS UNIX_COMMAND "${QUORVEL_TEST_CODE_FLAGS}")
function(quorvel_test_pch_owner)
  add_executable(qvtestpch EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/cmake/test_pch_main.cpp)
  target_link_libraries(qvtestpch PRIVATE GTest::gtest GTest::gmock)
  target_compile_options(qvtestpch PRIVATE ${QUORVEL_TEST_CODE_OPTIONS})
  target_precompile_headers(qvtestpch PRIVATE ${QUORVEL_TEST_PCH_HEADERS})
endfunction()

# The longest tests, with their seconds under the sanitizers (spent mostly on
# the timeouts and lingers they prove): CTest starts them first, since a fresh
# build has no timings of its own and one of these started last runs on alone.
set(QUORVEL_LONG_TESTS jorvane_http_test=90 controlpanel_e2e_test=34 braskel_forward_http_test=34
    server_core_test=30 platform_net_test=25 braskel_test=22 remote_call_test=22 jorvane_test=19
    wsdl_test=11 test_services_http_test=8 routing_e2e_test=8)

# quorvel_test(<name> SOURCES <files>... LIBS <libs>... [ENV <k=v>...] [QT]): a GoogleTest
# binary registered with CTest. Every test gets a private registry, runtime and
# unit directory so that no test touches the machine's own. QT marks a test of the
# Qt views: Qt compiles it position-independent, so it cannot use the other
# tests' precompiled header (and its one or two files would not repay one of its own).
# The ThreadSanitizer build goes without unless its test code is unoptimised:
# optimised, GCC 12 reports false array bounds in std::string copies through the header.
function(quorvel_test name)
  if(NOT QUORVEL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "QT" "" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} qvplatform GTest::gtest GTest::gmock
                        GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${QUORVEL_TEST_CODE_OPTIONS})
  if(NOT ARG_QT AND (NOT QUORVEL_TSAN OR "-O0" IN_LIST QUORVEL_TEST_CODE_OPTIONS))
    target_precompile_headers(${name} REUSE_FROM qvtestpch)
  endif()
  set(scratch "${CMAKE_BINARY_DIR}/test-scratch/${name}")
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "QUORVEL_REGISTRY=${scratch}/registry;QUORVEL_RUNTIME_DIR=${scratch}/run;QUORVEL_UNIT_DIR=${scratch}/units;QUORVEL_EVENTLOG_FILE=${scratch}/eventlog.txt;ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1;UBSAN_OPTIONS=print_stacktrace=1;TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1;${ARG_ENV}"
    TIMEOUT 600)
  list(FILTER QUORVEL_LONG_TESTS INCLUDE REGEX "^${name}=")
  if(QUORVEL_LONG_TESTS)
    string(REPLACE "${name}=" "" cost "${QUORVEL_LONG_TESTS}")
    set_tests_properties(${name} PROPERTIES COST ${cost})
  endif()
  file(MAKE_DIRECTORY "${scratch}")
endfunction()

# quorvel_test_support(<var> <sources>...): test support that many test binaries
# compile in; each source is compiled once, as an object library of its own (so a
# binary may list it twice), and <var> holds the objects for their SOURCES lists.
function(quorvel_test_support var)
  if(NOT QUORVEL_BUILD_TESTS)
    set(${var} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(objects)
  foreach(source ${ARGN})
    get_filename_component(stem ${source} NAME_WE)
    set(lib qvtestsupport_${stem})
    if(NOT TARGET ${lib})
      add_library(${lib} OBJECT EXCLUDE_FROM_ALL ${source})
      target_link_libraries(${lib} PRIVATE qvplatform GTest::gtest GTest::gmock)
      target_compile_options(${lib} PRIVATE ${QUORVEL_TEST_CODE_OPTIONS})
    endif()
    list(APPEND objects $<TARGET_OBJECTS:${lib}>)
  endforeach()
  set(${var} ${objects} PARENT_SCOPE)
endfunction()

# quorvel_test_only_target(<target>): a target of the test tree that scripts use
# too (the test plug-ins, the demo's echo service, the digest load client): built
# with the tests; without them only when named, as the scripts do in a tree
# configured without the tests.
function(quorvel_test_only_target target)
  if(NOT QUORVEL_BUILD_TESTS)
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL TRUE)
  endif()
endfunction()

# quorvel_benchmark(<name> SOURCES <files>... LIBS <libs>...): built, never run by the tests.
function(quorvel_benchmark name)
  if(NOT QUORVEL_BUILD_BENCHMARKS OR NOT benchmark_FOUND)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} qvplatform benchmark::benchmark)
endfunction()
