# The station serial shared by the link receiver and the status file.
skyvane_add_test(test_link_serial_concurrency
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_link_serial_concurrency.cpp
  LIBS skyvane_feed_link skyvane_net
  LABELS concurrency)
