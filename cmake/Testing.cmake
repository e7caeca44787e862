# Adds a GoogleTest executable and registers its cases with CTest.
#   updater_add_test(NAME name SOURCES ... LIBS ... [DISPLAY])
# DISPLAY runs the cases under a private Xvfb server (scripts/with-xvfb.sh).
function(updater_add_test)
    cmake_parse_arguments(T "DISPLAY" "NAME" "SOURCES;LIBS" ${ARGN})
    add_executable(${T_NAME} ${T_SOURCES})
    target_compile_options(${T_NAME} PRIVATE ${UPDATER_WARNINGS})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
    if(T_DISPLAY)
        # CTest runs discovery and every case through the emulator command.
        set_property(TARGET ${T_NAME} PROPERTY CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/with-xvfb.sh)
        gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${T_NAME}."
            PROPERTIES LABELS display)
    else()
        gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${T_NAME}.")
    endif()
endfunction()
