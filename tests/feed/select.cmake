# Tests of the flight data selection and upload.
skyvane_add_test(test_wmm SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_wmm.cpp LIBS skyvane_feed_select)
skyvane_add_test(test_weather SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_weather.cpp LIBS skyvane_feed_select)
skyvane_add_test(test_select SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_select.cpp LIBS skyvane_feed_select)
skyvane_add_test(test_upload SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_upload.cpp LIBS skyvane_feed_select)
skyvane_add_test(test_select_pipeline SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_select_pipeline.cpp
  LIBS skyvane_feed_select skyvane_modes skyvane_replay_source)
skyvane_add_test(test_select_daemon SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_select_daemon.cpp
  LIBS skyvane_proto LABELS integration)
skyvane_add_test(test_select_concurrency SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_select_concurrency.cpp
  LIBS skyvane_feed_select skyvane_modes skyvane_replay_source LABELS concurrency)
skyvane_add_test(test_select_clock_step SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_select_clock_step.cpp
  LIBS skyvane_feed_select skyvane_modes)
# The selector's items and lines over a long random walk, against the digests of its
# hand-written form.
skyvane_add_test(test_select_trace SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_select_trace.cpp LIBS skyvane_feed_select)
