# wire records: target_sources(ovrin_core PRIVATE ...) and ovrin_cc_test(NAME records_wire_test ... DEPS ovrin::code)
