# JUCE modules are source-only: every target that links them directly compiles them again
# (about a minute each on two cores). They are compiled once here, into one static library
# that the application and the GUI tests share; its usage requirements are re-exported
# without the module sources.
add_library(juce_modules STATIC)
target_link_libraries(juce_modules
    PRIVATE
        juce::juce_gui_basics
        juce::juce_recommended_config_flags)
target_compile_definitions(juce_modules
    PUBLIC
        JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
        JUCE_STANDALONE_APPLICATION=1
        JUCE_USE_CURL=0
        JUCE_WEB_BROWSER=0
        JUCE_DISPLAY_SPLASH_SCREEN=0
        JUCE_REPORT_APP_USAGE=0
        JUCE_CHECK_MEMORY_LEAKS=0
        # Debug builds would otherwise print JUCE's version on standard error before main runs.
        JUCE_DISABLE_JUCE_VERSION_PRINTING=1)
target_include_directories(juce_modules SYSTEM INTERFACE
    $<TARGET_PROPERTY:juce::juce_gui_basics,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_definitions(juce_modules INTERFACE
    $<TARGET_PROPERTY:juce::juce_core,INTERFACE_COMPILE_DEFINITIONS>
    $<TARGET_PROPERTY:juce::juce_events,INTERFACE_COMPILE_DEFINITIONS>
    $<TARGET_PROPERTY:juce::juce_data_structures,INTERFACE_COMPILE_DEFINITIONS>
    $<TARGET_PROPERTY:juce::juce_graphics,INTERFACE_COMPILE_DEFINITIONS>
    $<TARGET_PROPERTY:juce::juce_gui_basics,INTERFACE_COMPILE_DEFINITIONS>)
# Debian builds JUCE against the system's image libraries.
target_link_libraries(juce_modules PUBLIC juce::pkgconfig_JUCE_IMG_LINUX_DEPS Threads::Threads ${CMAKE_DL_LIBS})
