# Tests of the Mode S decoder half of the modes module and of skyvane-decode. Frames are
# built with the simulator's bit writer (decoder_test_util.h).
skyvane_add_test(test_decoder_crc SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_decoder_crc.cpp
  LIBS skyvane_modes_decoder skyvane_sim)
skyvane_add_test(test_decoder_tables SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_decoder_tables.cpp
  LIBS skyvane_modes_decoder skyvane_sim)
skyvane_add_test(test_decoder_stats SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_decoder_stats.cpp
  LIBS skyvane_modes_decoder LABELS concurrency)
skyvane_add_test(test_decoder_messages SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_decoder_messages.cpp
  LIBS skyvane_modes_decoder skyvane_sim)
skyvane_add_test(test_decoder_squitter SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_decoder_squitter.cpp
  LIBS skyvane_modes_decoder skyvane_sim)
skyvane_add_test(test_decoder_commb SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_decoder_commb.cpp
  LIBS skyvane_modes_decoder skyvane_sim)
skyvane_add_test(test_decoder_recorded SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_decoder_recorded.cpp
  LIBS skyvane_modes_decoder skyvane_sim)
if(TARGET skyvane_decode_tool)
  skyvane_add_test(test_decoder_tool SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_decoder_tool.cpp
    LIBS skyvane_decode_tool skyvane_sim PkgConfig::JANSSON LABELS integration)
  add_dependencies(test_decoder_tool skyvane-decode)
endif()
skyvane_add_test(test_decoder_alloc SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_decoder_alloc.cpp
  LIBS skyvane_modes_decoder skyvane_sim)
target_compile_options(test_decoder_alloc PRIVATE -Wno-mismatched-new-delete)
