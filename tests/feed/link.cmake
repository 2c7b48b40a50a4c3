# Tests of the aggregator link and its feed-server stand-in.
skyvane_add_test(test_link_transport
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_link_transport.cpp
  LIBS skyvane_feed_link
  LABELS concurrency)
skyvane_add_test(test_link_connection
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_link_connection.cpp
  LIBS skyvane_feed_link
  LABELS concurrency)
skyvane_add_test(test_link_feedserver
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_link_feedserver.cpp
  LIBS skyvane_feed_link
  LABELS integration)
add_dependencies(test_link_feedserver skyvane-feedserver)
skyvane_add_test(test_link_tls
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_link_tls.cpp
  LIBS skyvane_feed_link
  LABELS integration concurrency)
add_dependencies(test_link_tls skyvane-feedserver)
if(TARGET skyvane)
  skyvane_add_test(test_link_daemon
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_link_daemon.cpp
    LABELS integration)
  add_dependencies(test_link_daemon skyvane skyvane-feedserver)
endif()
skyvane_add_test(test_control_commands
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_control_commands.cpp
  LIBS skyvane_feed_control
  LABELS concurrency)
if(TARGET skyvane_sim)
  skyvane_add_test(test_status
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_status.cpp
    LIBS skyvane_feed_control skyvane_net skyvane_sim)
endif()
if(TARGET skyvane)
  skyvane_add_test(test_control_daemon
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_control_daemon.cpp
    LIBS skyvane_feed_link PkgConfig::GLIB PkgConfig::JANSSON
    LABELS integration)
  add_dependencies(test_control_daemon skyvane skyvane-feedserver skyvane-sim)
endif()
skyvane_add_test(test_control_companions
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_control_companions.cpp
  LIBS skyvane_feed_control
  LABELS concurrency)
skyvane_add_test(test_link_health
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_link_health.cpp
  LIBS skyvane_feed_link)
