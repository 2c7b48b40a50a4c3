# The tracker half of the modes module: CPR position decoding, the aircraft table
# and the position update, on top of the decoder.
add_library(skyvane_modes_track STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/cpr.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/track.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/position.cpp
)
target_link_libraries(skyvane_modes_track PUBLIC skyvane_modes_decoder skyvane_build_settings skyvane_log
                      skyvane_util Threads::Threads)
