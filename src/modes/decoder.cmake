# The decoder half of the modes module: parity and repair, address filter, Mode A/C,
# message and extended squitter decoding, Comm-B inference, receiver statistics.
add_library(skyvane_modes_decoder STATIC
  ${CMAKE_CURRENT_LIST_DIR}/crc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/addr_filter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mode_ac.cpp
  ${CMAKE_CURRENT_LIST_DIR}/names.cpp
  ${CMAKE_CURRENT_LIST_DIR}/decode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/extended_squitter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/comm_b.cpp
  ${CMAKE_CURRENT_LIST_DIR}/display.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stats.cpp
)
target_include_directories(skyvane_modes_decoder PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(skyvane_modes_decoder PUBLIC skyvane_build_settings Threads::Threads)
