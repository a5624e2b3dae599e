# Agent events, telemetry attributes and cost records, and the small shared helpers.
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)
target_link_libraries(ovrin_core PUBLIC PkgConfig::PUGIXML)
target_sources(ovrin_core PRIVATE
  agent_event.cpp
  telemetry.cpp
  helpers.cpp
  helpers_memory.cpp
  helpers_summary.cpp
  helpers_xml.cpp
)
ovrin_cc_test(NAME records_events_test
  SRCS agent_event_test.cpp telemetry_test.cpp helpers_test.cpp copy_test.cpp
  DEPS ovrin::code)
