# libFuzzer targets and the replay of their corpora.
#   updater_add_fuzzer(NAME name SOURCES ... [LIBS ...] [INCLUDES dir...] [CORPUS dir])
# The sources define LLVMFuzzerTestOneInput; CORPUS (default: corpus/ beside them) holds the inputs
# to start from and every input that ever failed.
# - In a fuzzing build (UPDATER_BUILD_FUZZERS, clang with -fsanitize=fuzzer-no-link: see
#   scripts/fuzz.sh) NAME is a libFuzzer program at the top of the build folder, listed with its
#   corpus in the folder's fuzzers.txt, which is where scripts/fuzz.sh finds the targets.
# - In a test build, NAME_replay is a test that feeds every corpus file to the same entry
#   function, built with the normal compiler.
set_property(GLOBAL PROPERTY UPDATER_FUZZERS "")

function(updater_add_fuzzer)
    cmake_parse_arguments(F "" "NAME;CORPUS" "SOURCES;LIBS;INCLUDES" ${ARGN})
    if(NOT F_CORPUS)
        set(F_CORPUS corpus)
    endif()
    get_filename_component(corpus "${F_CORPUS}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    if(UPDATER_BUILD_FUZZERS)
        add_executable(${F_NAME} ${F_SOURCES})
        target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
        target_include_directories(${F_NAME} PRIVATE ${F_INCLUDES} ${PROJECT_SOURCE_DIR}/testsupport/fuzz)
        target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
        set_target_properties(${F_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}")
        set_property(GLOBAL APPEND PROPERTY UPDATER_FUZZERS "${F_NAME} ${corpus}")
        get_property(fuzzers GLOBAL PROPERTY UPDATER_FUZZERS)
        list(JOIN fuzzers "\n" lines)
        file(WRITE "${PROJECT_BINARY_DIR}/fuzzers.txt" "${lines}\n")
    endif()
    if(UPDATER_BUILD_TESTS)
        updater_add_test(NAME ${F_NAME}_replay
            SOURCES ${F_SOURCES} ${PROJECT_SOURCE_DIR}/testsupport/fuzz/corpus_replay_test.cpp
            LIBS ${F_LIBS} Boost::filesystem)
        target_include_directories(${F_NAME}_replay PRIVATE ${F_INCLUDES} ${PROJECT_SOURCE_DIR}/testsupport/fuzz)
        target_compile_definitions(${F_NAME}_replay PRIVATE FUZZ_CORPUS="${corpus}")
    endif()
endfunction()
