# Tests of the Mode S decoder half of the modes module and of skyvane-decode.
skyvane_add_test(test_decoder_crc SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_decoder_crc.cpp
  LIBS skyvane_modes_decoder)
skyvane_add_test(test_decoder_tables SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_decoder_tables.cpp
  LIBS skyvane_modes_decoder)
skyvane_add_test(test_decoder_stats SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_decoder_stats.cpp
  LIBS skyvane_modes_decoder LABELS concurrency)
skyvane_add_test(test_decoder_messages SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_decoder_messages.cpp
  LIBS skyvane_modes_decoder)
skyvane_add_test(test_decoder_squitter SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_decoder_squitter.cpp
  LIBS skyvane_modes_decoder)
skyvane_add_test(test_decoder_commb SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_decoder_commb.cpp
  LIBS skyvane_modes_decoder)
