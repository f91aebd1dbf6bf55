# Compiles go through ccache when the machine has it. Its cache is the account's own
# (~/.cache/ccache, or $CCACHE_DIR), outside any checkout, and it is told to treat paths below the
# source folder as relative and to leave the build folder's name out of its hash: a second clone
# of the same sources, anywhere, then reuses every object the first one compiled.
# -DQM_CCACHE=OFF builds without it.
option(QM_CCACHE "Compile through ccache when it is installed" ON)
if(QM_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(QM_CCACHE_PROGRAM ccache)
  if(QM_CCACHE_PROGRAM)
    # ccache reads its settings from the environment; env(1) hands them to every compile,
    # however the build is started (scripts, an IDE, ninja by hand).
    set(qm_launcher env
        CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
        CCACHE_NOHASHDIR=1
        ${QM_CCACHE_PROGRAM})
    set(CMAKE_C_COMPILER_LAUNCHER ${qm_launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${qm_launcher})
    message(STATUS "Compiling through ${QM_CCACHE_PROGRAM}")
  endif()
endif()
