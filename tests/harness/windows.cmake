# The harness scenarios against orvik-vask-harness.exe under Wine, with the
# studio fixture exe as the runtime's interpreter (see test_harness_windows.py).
find_program(OV_PYTHON3_WINE python3 REQUIRED NO_CMAKE_FIND_ROOT_PATH)
set(windows_scenarios
  test_first_run_end_to_end
  test_attaches_to_a_healthy_foreign_server_without_launching
  test_start_and_stop
  test_a_crash_is_restarted_within_the_budget
  test_exit_code_75_is_a_clean_restart
  test_panel_state_and_tray_follow_the_server
  test_log_off_is_the_shells_exit_request
  test_sigkill_of_the_host_leaves_nothing_behind
)
foreach(s IN LISTS windows_scenarios)
  add_test(NAME harness.win.${s}
    COMMAND ${OV_PYTHON3_WINE} -m unittest test_harness_windows.WindowsHarnessTest.${s}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(harness.win.${s} PROPERTIES
    RESOURCE_LOCK port8787 TIMEOUT 300
    ENVIRONMENT "OV_HARNESS=$<TARGET_FILE:orvik-vask-harness>;OV_WINE_RUN=${PROJECT_BINARY_DIR}/wine-run;OV_STUDIO_FIXTURE=$<TARGET_FILE:studio_fixture>;OV_TEST_CHILD=$<TARGET_FILE:ov_test_child>;PYTHONDONTWRITEBYTECODE=1")
endforeach()
