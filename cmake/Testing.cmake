# Adds a GoogleTest executable and registers its cases with CTest.
#   updater_add_test(NAME name SOURCES ... LIBS ... [DISPLAY] [LOCK resource])
# DISPLAY runs the cases under a private Xvfb server (scripts/with-xvfb.sh); LOCK keeps cases that
# share a resource (a fixed port, say) from running at the same time.
# No case may reach the machine's own system bus: its address points nowhere unless a case starts
# a private bus of its own. (One variable only: a second would split this property list.)
function(updater_add_test)
    cmake_parse_arguments(T "DISPLAY" "NAME;LOCK" "SOURCES;LIBS" ${ARGN})
    set(properties ENVIRONMENT "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/system-bus")
    if(T_LOCK)
        list(APPEND properties RESOURCE_LOCK ${T_LOCK})
    endif()
    add_executable(${T_NAME} ${T_SOURCES})
    target_compile_options(${T_NAME} PRIVATE ${UPDATER_WARNINGS})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
    if(T_DISPLAY)
        # CTest runs discovery and every case through the emulator command.
        set_property(TARGET ${T_NAME} PROPERTY CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/with-xvfb.sh)
        list(APPEND properties LABELS display)
    endif()
    gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${T_NAME}." PROPERTIES ${properties})
endfunction()
