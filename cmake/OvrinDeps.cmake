# System packages, installed by scripts/setup-deps. Nothing is downloaded at build time.
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG)
find_package(fmt REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(PkgConfig REQUIRED)

if(OVRIN_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(OVRIN_BUILD_BENCH)
  find_package(benchmark REQUIRED)
  find_package(nlohmann_json 3 REQUIRED)
endif()
