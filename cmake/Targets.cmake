# Helpers that keep every module's CMakeLists short and uniform.
#
#   vt_library(NAME SRCS a.cc b.cc DEPS other_lib ...)
#   vt_test(NAME SRCS a_test.cc DEPS lib ... [LABELS tsan])
#   vt_bench(NAME SRCS a_bench.cc DEPS lib ...)

set(VT_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
if(VT_WERROR)
  list(APPEND VT_WARNINGS -Werror)
endif()
# clang checks lock discipline where members carry thread-safety annotations
# (ABSL_GUARDED_BY on an absl::Mutex).
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND VT_WARNINGS -Wthread-safety)
endif()

# Everything the tests labelled "tsan" run; the tsan build preset builds only
# this. A process test labelled tsan adds its executables with
# add_dependencies(tsan_tests ...).
add_custom_target(tsan_tests)

# The state folder (pgdata, sockets, logs) of the PostgreSQL server and the
# emulator that the test fixture "emulator" (tests/CMakeLists.txt) starts and
# stops: outside the clone, one per build directory. A test that needs the
# server declares FIXTURES_REQUIRED emulator; its socket is in <dir>/run.
execute_process(COMMAND id -u OUTPUT_VARIABLE vt_uid OUTPUT_STRIP_TRAILING_WHITESPACE)
string(MD5 vt_build_hash "${PROJECT_BINARY_DIR}")
string(SUBSTRING "${vt_build_hash}" 0 10 vt_build_hash)
set(VT_TEST_STATE_DIR /var/tmp/vantrel-ctest-${vt_uid}-${vt_build_hash})

function(vt_library name)
  cmake_parse_arguments(A "" "" "SRCS;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SRCS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/src)
  target_compile_options(${name} PRIVATE ${VT_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

function(vt_test name)
  cmake_parse_arguments(A "" "" "SRCS;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SRCS})
  target_compile_options(${name} PRIVATE ${VT_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
  endif()
  if("tsan" IN_LIST A_LABELS)
    add_dependencies(tsan_tests ${name})
  endif()
endfunction()

function(vt_bench name)
  cmake_parse_arguments(A "" "" "SRCS;DEPS" ${ARGN})
  add_executable(${name} ${A_SRCS})
  target_compile_options(${name} PRIVATE ${VT_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

function(vt_fuzz name)
  cmake_parse_arguments(A "" "" "SRCS;DEPS;CORPUS" ${ARGN})
  add_executable(${name} ${A_SRCS})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  if(A_CORPUS)
    # libFuzzer adds new inputs to its first directory: a scratch one in the
    # build tree, so that runs leave the committed seeds untouched.
    set(scratch ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
    file(MAKE_DIRECTORY ${scratch})
    add_test(NAME ${name} COMMAND ${name} -max_total_time=10 -timeout=10 -rss_limit_mb=2048
             ${scratch} ${A_CORPUS})
    set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 120)
  endif()
endfunction()
