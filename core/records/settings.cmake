# Settings, planning, orchestration, store and queue records.
target_sources(ovrin_core PRIVATE
  settings.cpp
  planning.cpp
  store.cpp
  orchestration.cpp
)
ovrin_cc_test(NAME records_settings_test
  SRCS settings_test.cpp planning_test.cpp store_test.cpp orchestration_test.cpp
  DEPS ovrin::code)
