# Conversion of the HCL text, the configuration root with its provider and model records, model
# resolution and the loaders.
target_link_libraries(ovrin_core PUBLIC ovrin::hcl)
target_sources(ovrin_core PRIVATE
  environment.cpp
  hcl_value.cpp
  llm_config.cpp
  model_config.cpp
  model_resolution.cpp
  code_config.cpp
  config_source.cpp
)
ovrin_cc_test(NAME config_loader_test
  SRCS hcl_value_test.cpp model_config_test.cpp code_config_test.cpp model_resolution_test.cpp
    config_source_test.cpp
  DEPS ovrin::code)
