# Tests of the tracker half of the modes module.
# The CPR and frame builders of the tests (cpr_encode.h, es_build.h) use the simulator's
# encoders from skyvane_sim.
skyvane_add_test(test_cpr SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_cpr.cpp LIBS skyvane_modes_track skyvane_sim)
skyvane_add_test(test_track
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_track.cpp ${CMAKE_CURRENT_SOURCE_DIR}/test_track_position.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/test_track_sample.cpp
  LIBS skyvane_modes_track skyvane_sim skyvane_replay_source)
skyvane_add_test(test_track_concurrency SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_track_concurrency.cpp
  LIBS skyvane_modes_track LABELS concurrency)
skyvane_add_test(test_track_tool SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_track_tool.cpp
  LIBS skyvane_modes_track skyvane_sim LABELS integration)
if(TARGET skyvane-decode)
  add_dependencies(test_track_tool skyvane-decode)
endif()
