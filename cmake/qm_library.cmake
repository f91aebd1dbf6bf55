# qm_library(name [PUBLIC deps...] [PRIVATE deps...])
# One static library per subsystem folder. Sources are the .cc files of the folder and of its
# subfolder for the system being built (linux/ or win/, when present), so a new file needs no edit
# here.
if(WIN32)
  set(QM_SYSTEM_DIR win)
else()
  set(QM_SYSTEM_DIR linux)
endif()

# Test programs, fakes and benchmarks find the build's programs and the tests' data through
# tests/support/build_paths.h: the compiler sees only paths relative to the build or the source
# folder, and one small generated file holds where those lie. Nothing else compiled carries the
# checkout's place, so a compiler cache serves a second clone of the same sources in full.
if(WIN32 AND CMAKE_CROSSCOMPILING)
  set(QM_BUILD_ROOT "Z:${PROJECT_BINARY_DIR}")  # under Wine the machine's root is drive Z:
  set(QM_SOURCE_ROOT "Z:${PROJECT_SOURCE_DIR}")
else()
  set(QM_BUILD_ROOT "${PROJECT_BINARY_DIR}")
  set(QM_SOURCE_ROOT "${PROJECT_SOURCE_DIR}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/tests/support/build_paths.cc.in ${PROJECT_BINARY_DIR}/build_paths.cc @ONLY)
add_library(build_paths STATIC ${PROJECT_BINARY_DIR}/build_paths.cc)
target_include_directories(build_paths PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_compile_options(build_paths INTERFACE -include ${PROJECT_SOURCE_DIR}/tests/support/build_paths.h)

# qm_build_paths(target NAME PATH [NAME PATH ...]): the macro NAME names PATH, a file below the
# build folder (absolute, or a generator expression such as $<TARGET_FILE:x>), at run time.
function(qm_build_paths target)
  target_link_libraries(${target} PRIVATE build_paths)
  set(args ${ARGN})
  while(args)
    list(POP_FRONT args name path)
    target_compile_definitions(${target} PRIVATE
      "${name}=qm_build_file(\"$<PATH:RELATIVE_PATH,${path},${PROJECT_BINARY_DIR}>\")")
  endwhile()
endfunction()

# qm_source_paths(target NAME RELATIVE [NAME RELATIVE ...]): the macro NAME names RELATIVE, a path
# below the source folder, at run time.
function(qm_source_paths target)
  target_link_libraries(${target} PRIVATE build_paths)
  set(args ${ARGN})
  while(args)
    list(POP_FRONT args name path)
    target_compile_definitions(${target} PRIVATE "${name}=qm_source_file(\"${path}\")")
  endwhile()
endfunction()

function(qm_library name)
  cmake_parse_arguments(ARG "" "" "PUBLIC;PRIVATE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cc
       ${CMAKE_CURRENT_SOURCE_DIR}/${QM_SYSTEM_DIR}/*.cc)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
endfunction()

# qm_test(library [extra link deps...] [RESOURCE_LOCK name] [NAME name] [RUN_SERIAL] [TIMEOUT s]
#         [PRIVATE_NETWORK] [SOURCES files...] [TURNS filter TURNS_LOCK name]): one GoogleTest
# executable for a library, built from every .cc file of the tests folder that mirrors it (and of
# its linux/ or win/ subfolder: tests of one system's implementation or that need its tools); its
# tests carry the library's name as their label (ctest -L). RESOURCE_LOCK keeps its tests from
# running beside other tests that hold the same lock (fixed ports). NAME names the executable
# (NAME_test) when a folder other than the library's own makes one; RUN_SERIAL runs its tests
# alone (tests that load the whole machine); SOURCES takes only the named files of the folder (a
# system that cannot run the others yet). PRIVATE_NETWORK runs each test of a Linux build in a
# network namespace of its own (tests/support/private_network): for tests that take the program's
# fixed ports, which another program on the machine may hold. TURNS (a GoogleTest filter, under
# Wine only) gives the tests it names the lock TURNS_LOCK, in place of RESOURCE_LOCK: they take
# turns with each other. Every test has a time limit, TIMEOUT seconds (300 by
# default, generous for a loaded machine and for ThreadSanitizer): a test that hangs fails instead
# of holding up the run.
function(qm_test lib)
  cmake_parse_arguments(ARG "RUN_SERIAL;PRIVATE_NETWORK" "RESOURCE_LOCK;NAME;TIMEOUT;TURNS;TURNS_LOCK" "SOURCES" ${ARGN})
  set(exe ${lib}_test)
  if(ARG_NAME)
    set(exe ${ARG_NAME}_test)
  endif()

  if(ARG_SOURCES)
    # Only these of the folder's own files (a system that cannot run the rest yet), with the
    # system's subfolder as always.
    list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${QM_SYSTEM_DIR}/*.cc)
    list(APPEND sources ${ARG_SOURCES})
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc
         ${CMAKE_CURRENT_SOURCE_DIR}/${QM_SYSTEM_DIR}/*.cc)
  endif()
  # The shared main keeps tests away from the machine's and the user's real folders.
  add_executable(${exe} ${sources} ${PROJECT_SOURCE_DIR}/tests/support/test_main.cc)
  target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${exe} PRIVATE ${lib} ${ARG_UNPARSED_ARGUMENTS} GTest::gtest GTest::gmock)
  qm_source_paths(${exe} QM_TEST_DATA tests/data)
  qm_build_paths(${exe} QM_TEST_FOLDERS ${PROJECT_BINARY_DIR}/test-folders)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(properties LABELS ${lib} TIMEOUT ${ARG_TIMEOUT})
  if(ARG_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  if(ARG_RUN_SERIAL)
    list(APPEND properties RUN_SERIAL TRUE)
  endif()
  if(ARG_PRIVATE_NETWORK AND NOT WIN32)
    set_target_properties(${exe} PROPERTIES CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/support/private_network)
  elseif(WIN32 AND QM_WINE)
    set_target_properties(${exe} PROPERTIES CROSSCOMPILING_EMULATOR "${PROJECT_SOURCE_DIR}/tests/support/wine_run;${QM_WINE}")
  endif()
  if(ARG_TURNS AND ARG_RESOURCE_LOCK)
    message(FATAL_ERROR "qm_test: TURNS with RESOURCE_LOCK")
  endif()
  if(CMAKE_CROSSCOMPILING AND ARG_TURNS)
    # The tests the filter TURNS names take the lock TURNS_LOCK as well: they run one at a time.
    gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 120 DISCOVERY_MODE PRE_TEST TEST_FILTER "-${ARG_TURNS}"
                         PROPERTIES ${properties})
    gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 120 DISCOVERY_MODE PRE_TEST TEST_FILTER "${ARG_TURNS}"
                         PROPERTIES ${properties} RESOURCE_LOCK ${ARG_TURNS_LOCK})
  elseif(CMAKE_CROSSCOMPILING)
    # Listing the tests runs the program (under Wine): done when ctest starts, not by the build.
    gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 120 DISCOVERY_MODE PRE_TEST PROPERTIES ${properties})
  else()
    gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
  endif()
endfunction()
