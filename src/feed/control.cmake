# Remote control commands and status reporting, above the link and the companions.
add_library(skyvane_feed_control STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/commands.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/status.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/control_companions.cpp)
target_include_directories(skyvane_feed_control PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(skyvane_feed_control PUBLIC skyvane_feed_link skyvane_companions skyvane_modes
  skyvane_config skyvane_log skyvane_util)
