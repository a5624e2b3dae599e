# Helpers that keep each target definition short.
#
#   ovrin_cc_library(NAME <name> ALIAS <ns::name> SRCS ... [DEPS ...] [PRIVATE_DEPS ...])
#   ovrin_cc_test(NAME <name> SRCS ... [DEPS ...] [TIMEOUT <s>] [OWN_ENTRY <Suite.Test> ...])
#   ovrin_cc_benchmark(NAME <name> SRCS ... [DEPS ...])
#   ovrin_fuzzer(NAME <name> SRCS ... [DEPS ...])

set(OVRIN_WARNINGS -Wall -Wextra -Werror -Werror=switch-enum)
# GCC 12 false positives, all fixed in GCC 13: -Wrestrict, -Wstringop-overflow and -Warray-bounds
# on inlined std::string copies at -O2 and above (GCC bugs 105651, 105329), and
# -Wmismatched-new-delete on Asio's recycling allocator behind inlined coroutine frames.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND OVRIN_WARNINGS -Wno-restrict -Wno-stringop-overflow -Wno-array-bounds
       -Wno-mismatched-new-delete)
endif()
# In a unity unit GCC flags coroutine frames of file-local types as subobject-linkage leaks.
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND OVRIN_WARNINGS -Wno-subobject-linkage)
endif()

set(OVRIN_SANITIZE_FLAGS "")
if(OVRIN_SANITIZE)
  # The alignment check alone costs a fifth of the compile time of a test file; x86-64 loads
  # need no alignment and the code reads no packed or punned structures.
  set(OVRIN_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize=alignment
      -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang 14's function-type check cannot instrument coroutine frames ("Cannot represent a
    # difference across sections").
    list(APPEND OVRIN_SANITIZE_FLAGS -fno-sanitize=function)
  endif()
endif()

# In a fuzz build every library is instrumented for coverage, not only the fuzz drivers.
set(OVRIN_COVERAGE_FLAGS "")
if(OVRIN_FUZZ)
  set(OVRIN_COVERAGE_FLAGS -fsanitize=fuzzer-no-link)
endif()

function(_ovrin_common target)
  target_compile_options(${target} PRIVATE ${OVRIN_WARNINGS} ${OVRIN_SANITIZE_FLAGS} ${OVRIN_COVERAGE_FLAGS})
  target_link_options(${target} PRIVATE ${OVRIN_SANITIZE_FLAGS})
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
endfunction()

function(ovrin_cc_library)
  cmake_parse_arguments(A "" "NAME;ALIAS" "SRCS;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${A_NAME} STATIC ${A_SRCS})
  _ovrin_common(${A_NAME})
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  if(OVRIN_SANITIZE)
    target_link_options(${A_NAME} INTERFACE ${OVRIN_SANITIZE_FLAGS})
  endif()
  if(A_ALIAS)
    add_library(${A_ALIAS} ALIAS ${A_NAME})
  endif()
endfunction()

function(ovrin_cc_test)
  if(NOT OVRIN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "NAME;TIMEOUT" "SRCS;DEPS;OWN_ENTRY" ${ARGN})
  add_executable(${A_NAME} ${A_SRCS})
  _ovrin_common(${A_NAME})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
  if(OVRIN_PCH)
    target_precompile_headers(${A_NAME} REUSE_FROM ovrin_pch_test)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  # OWN_ENTRY names tests (Suite.Name) that spend most of their time waiting out a limit: each
  # gets a CTest entry of its own, so CTest runs it beside the rest of the program.
  set(entries ${A_NAME})
  if(A_OWN_ENTRY)
    list(JOIN A_OWN_ENTRY ":" own)
    add_test(NAME ${A_NAME} COMMAND ${A_NAME} --gtest_brief=1 --gtest_filter=-${own})
    foreach(t IN LISTS A_OWN_ENTRY)
      add_test(NAME ${A_NAME}.${t} COMMAND ${A_NAME} --gtest_brief=1 --gtest_filter=${t})
      list(APPEND entries ${A_NAME}.${t})
    endforeach()
  else()
    add_test(NAME ${A_NAME} COMMAND ${A_NAME} --gtest_brief=1)
  endif()
  set_tests_properties(${entries} PROPERTIES TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "OVRIN_TEST_DATA=${PROJECT_SOURCE_DIR}/tests/data")
endfunction()

function(ovrin_cc_benchmark)
  if(NOT OVRIN_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "NAME" "SRCS;DEPS" ${ARGN})
  add_executable(${A_NAME} ${A_SRCS})
  _ovrin_common(${A_NAME})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} benchmark::benchmark)
endfunction()

function(ovrin_fuzzer)
  if(NOT OVRIN_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "NAME" "SRCS;DEPS" ${ARGN})
  add_executable(${A_NAME} ${A_SRCS})
  _ovrin_common(${A_NAME})
  target_compile_options(${A_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${A_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS})
  if(NOT TARGET fuzzers)
    add_custom_target(fuzzers)
  endif()
  add_dependencies(fuzzers ${A_NAME})
endfunction()
