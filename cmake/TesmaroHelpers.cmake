# tsm_add_test(NAME name SOURCES ... LIBS ... [ENV var=value ...] [PLATFORM offscreen|xvfb] [TIMEOUT s]
#               [KEYRING])
# One GoogleTest executable per subsystem area; its tests run under CTest. Widgets use the
# offscreen platform unless a test needs a real X server, which the test command provides.
# KEYRING runs each case in a private D-Bus session with an unlocked keyring of its own.
function(tsm_add_test)
  cmake_parse_arguments(T "KEYRING" "NAME;PLATFORM;TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} tsm_test_support GTest::gtest Qt6::Test)
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(NOT T_PLATFORM)
    set(T_PLATFORM offscreen)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(_env "TSM_SAMPLES=${TSM_SAMPLES_DIR}" "TSM_BUILD_DIR=${CMAKE_BINARY_DIR}" ${T_ENV})
  if(T_PLATFORM STREQUAL "offscreen")
    list(APPEND _env "QT_QPA_PLATFORM=offscreen")
  endif()
  # gtest_discover_tests flattens a list-valued ENVIRONMENT property (only its first entry would
  # survive), so the environment travels as a launcher that serves discovery and every run.
  set(_launcher "${CMAKE_COMMAND};-E;env;${_env}")
  if(T_KEYRING)
    list(APPEND _launcher "${CMAKE_SOURCE_DIR}/tests/support/with_keyring.sh")
  endif()
  set_target_properties(${T_NAME} PROPERTIES CROSSCOMPILING_EMULATOR "${_launcher}")
  include(GoogleTest)
  gtest_discover_tests(${T_NAME}
    PROPERTIES TIMEOUT ${T_TIMEOUT}
    DISCOVERY_TIMEOUT 60
    DISCOVERY_MODE PRE_TEST)
endfunction()
