# The selector's trace lines and the tracker's guard.
skyvane_add_test(test_select_logging SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_select_logging.cpp
  LIBS skyvane_feed_select skyvane_modes skyvane_sim)
