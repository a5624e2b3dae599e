# Shared precompiled headers, built once per flavour and reused by every target that opts in.
# GCC refuses a PCH built with -fPIC in a -fPIE compile, so libraries and executables each have
# their own. A PUBLIC target_precompile_headers would instead build a ~200 MB PCH per consuming
# target. Reusing targets must compile with the project's common flags (the ovrin_cc_* helpers
# set them): with -Winvalid-pch and -Werror a mismatch fails the build.
#
#   lib   Asio, for libraries that use the runtime    ovrin_use_runtime_pch(<library>)
#   exe   Asio, for benchmarks and other programs     ovrin_use_runtime_pch(<executable>)
#   test  Asio, GoogleTest and GoogleMock             every ovrin_cc_test target
option(OVRIN_PCH "Precompile the shared heavy headers" ON)

set(_ovrin_pch_anchor ${PROJECT_SOURCE_DIR}/platform/runtime/pch_anchor.cpp)
set(_ovrin_pch_asio ${PROJECT_SOURCE_DIR}/platform/runtime/asio.hpp)

function(_ovrin_pch_target flavour)
  add_library(ovrin_pch_${flavour} OBJECT ${_ovrin_pch_anchor})
  _ovrin_common(ovrin_pch_${flavour})
  target_link_libraries(ovrin_pch_${flavour} PRIVATE Boost::headers Threads::Threads)
  target_precompile_headers(ovrin_pch_${flavour} PRIVATE ${ARGN})
  if(NOT flavour STREQUAL "lib")
    set_target_properties(ovrin_pch_${flavour} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(ovrin_pch_${flavour} PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
  endif()
endfunction()

if(OVRIN_PCH)
  _ovrin_pch_target(lib ${_ovrin_pch_asio})
  _ovrin_pch_target(exe ${_ovrin_pch_asio})
  if(OVRIN_BUILD_TESTS)
    _ovrin_pch_target(test ${_ovrin_pch_asio} <gtest/gtest.h> <gmock/gmock.h>)
    # The same GoogleTest definitions as the tests that reuse it.
    target_link_libraries(ovrin_pch_test PRIVATE GTest::gmock GTest::gtest)
  endif()
endif()

function(ovrin_use_runtime_pch target)
  if(NOT OVRIN_PCH)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_precompile_headers(${target} REUSE_FROM ovrin_pch_exe)
  else()
    target_precompile_headers(${target} REUSE_FROM ovrin_pch_lib)
  endif()
endfunction()
