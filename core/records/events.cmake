# events records: target_sources(ovrin_core PRIVATE ...) and ovrin_cc_test(NAME records_events_test ... DEPS ovrin::code)
