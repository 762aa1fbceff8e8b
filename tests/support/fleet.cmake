# The shared end-to-end fleet: relay-sim, `zorv parent run` and `zorv client
# run` as real processes (tests/support/fleet.h). Included by the end-to-end
# tests and the benchmarks, which are built without the tests too.
if(NOT TARGET zorv_test_fleet)
  add_library(zorv_test_fleet STATIC ${PROJECT_SOURCE_DIR}/tests/support/fleet.cpp)
  target_include_directories(zorv_test_fleet PUBLIC ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(zorv_test_fleet PUBLIC zorv_relaysim_process zorv_fleetstate zorv_net zorv_core)
  target_compile_definitions(zorv_test_fleet PRIVATE ZORV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # Fleet options and run inputs are written with designated initializers.
  target_compile_options(zorv_test_fleet PUBLIC -Wno-missing-field-initializers)
  add_dependencies(zorv_test_fleet zorv relay-sim)
endif()

# zorv with the install kill and pause points of the tests (install_kill.cpp),
# for the end-to-end tests and benchmarks that cut or hold a sync where they
# choose; what ships has none.
if(NOT TARGET zorv-test-hooks)
  add_executable(zorv-test-hooks ${PROJECT_SOURCE_DIR}/src/main.cpp ${PROJECT_SOURCE_DIR}/tests/support/install_kill.cpp)
  target_link_libraries(zorv-test-hooks PRIVATE zorv_cli)
  target_include_directories(zorv-test-hooks PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  set_target_properties(zorv-test-hooks PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
endif()
