# qm_library(name [PUBLIC deps...] [PRIVATE deps...])
# One static library per subsystem folder. Sources are the .cc files of the folder (and of its
# linux/ subfolder when present), so a new file needs no edit here.
function(qm_library name)
  cmake_parse_arguments(ARG "" "" "PUBLIC;PRIVATE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cc
       ${CMAKE_CURRENT_SOURCE_DIR}/linux/*.cc)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
endfunction()

# qm_test(library [extra link deps...] [RESOURCE_LOCK name]): one GoogleTest executable for a
# library, built from every .cc file of the tests folder that mirrors it; its tests carry the
# library's name as their label (ctest -L). RESOURCE_LOCK keeps its tests from running beside
# other tests that hold the same lock (fixed ports).
function(qm_test lib)
  cmake_parse_arguments(ARG "" "RESOURCE_LOCK" "" ${ARGN})

  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  # The shared main keeps tests away from the machine's and the user's real folders.
  add_executable(${lib}_test ${sources} ${PROJECT_SOURCE_DIR}/tests/support/test_main.cc)
  target_include_directories(${lib}_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${lib}_test PRIVATE ${lib} ${ARG_UNPARSED_ARGUMENTS} GTest::gtest GTest::gmock)
  target_compile_definitions(${lib}_test PRIVATE QM_TEST_DATA="${PROJECT_SOURCE_DIR}/tests/data"
                                                 QM_TEST_FOLDERS="${PROJECT_BINARY_DIR}/test-folders")
  if(ARG_RESOURCE_LOCK)
    gtest_discover_tests(${lib}_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${lib} RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  else()
    gtest_discover_tests(${lib}_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${lib})
  endif()
endfunction()
