# System packages, installed by scripts/setup-deps. Nothing is downloaded at build time.
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG)
find_package(fmt REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(PkgConfig REQUIRED)
find_package(yaml-cpp REQUIRED)
# RE2's pkg-config file adds -pthread to compile flags, which would invalidate the runtime's
# precompiled header; take only its include directories and libraries.
pkg_check_modules(RE2 REQUIRED re2)
add_library(ovrin_re2 INTERFACE)
target_include_directories(ovrin_re2 SYSTEM INTERFACE ${RE2_INCLUDE_DIRS})
target_link_libraries(ovrin_re2 INTERFACE ${RE2_LINK_LIBRARIES})
add_library(ovrin::re2 ALIAS ovrin_re2)

if(OVRIN_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(OVRIN_BUILD_BENCH)
  find_package(benchmark REQUIRED)
  find_package(nlohmann_json 3 REQUIRED)
endif()

# gumbo, the HTML parser behind platform/html.
pkg_check_modules(GUMBO REQUIRED gumbo)
add_library(ovrin_gumbo INTERFACE)
target_include_directories(ovrin_gumbo SYSTEM INTERFACE ${GUMBO_INCLUDE_DIRS})
target_link_libraries(ovrin_gumbo INTERFACE ${GUMBO_LINK_LIBRARIES})
add_library(ovrin::gumbo ALIAS ovrin_gumbo)
