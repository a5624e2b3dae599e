# The file tools: read, write, edit, patch, ls and what they share.
target_sources(ovrin_core PRIVATE
  builtin/file_common.cpp
  builtin/read.cpp
  builtin/write.cpp
  builtin/edit.cpp
  builtin/patch.cpp
  builtin/ls.cpp
)
ovrin_cc_test(NAME files_test
  SRCS builtin/file_common_test.cpp builtin/read_test.cpp builtin/write_test.cpp
       builtin/edit_test.cpp builtin/patch_test.cpp builtin/ls_test.cpp
       builtin/containment_test.cpp
  DEPS ovrin::code)
if(TARGET files_test)
  ovrin_use_runtime_pch(files_test)
endif()
