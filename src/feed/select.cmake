# Flight data selection and upload: the magnetic model, the weather derivation, the
# per-aircraft field selector and the uploader.
add_library(skyvane_feed_select STATIC
  ${CMAKE_CURRENT_LIST_DIR}/wmm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wmm2020_cof.cpp
  ${CMAKE_CURRENT_LIST_DIR}/weather.cpp
  ${CMAKE_CURRENT_LIST_DIR}/flight_item.cpp
  ${CMAKE_CURRENT_LIST_DIR}/select.cpp
  ${CMAKE_CURRENT_LIST_DIR}/upload.cpp
)
target_include_directories(skyvane_feed_select PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(skyvane_feed_select PUBLIC skyvane_feed_link skyvane_modes_track skyvane_config
  skyvane_build_settings skyvane_log skyvane_util Threads::Threads)
