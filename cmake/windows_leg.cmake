# The Windows leg (cross-built with cmake/mingw64.cmake, against scripts/windeps' prefix in
# QM_WIN_PREFIX): the subsystems that build for Windows so far, and their tests, which run under
# Wine. It grows a subsystem at a time, lowest first; the Linux build does not read this file.
if(NOT QM_WIN_PREFIX)
  message(FATAL_ERROR "QM_WIN_PREFIX must name the prefix that scripts/windeps built")
endif()

# The wide forms of the system's calls and names throughout.
add_compile_definitions(UNICODE _UNICODE)

# pkg-config finds the prefix's libraries only.
set(ENV{PKG_CONFIG_LIBDIR} ${QM_WIN_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
find_package(PkgConfig REQUIRED)

set(OPENSSL_USE_STATIC_LIBS TRUE)
set(OPENSSL_ROOT_DIR ${QM_WIN_PREFIX})
find_package(OpenSSL 3 REQUIRED)
# A static libcrypto calls Windows' sockets and certificate store.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32)
find_package(Threads REQUIRED)

# curl as a static library, with Windows' own TLS (Schannel) and the system libraries it calls.
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)
set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_LINK_LIBRARIES
             ZLIB::ZLIB ws2_32 crypt32 bcrypt secur32 normaliz iphlpapi advapi32)

# ICU's common library with its stub data, as static libraries (FindICU knows only the shared names).
add_library(ICU::data STATIC IMPORTED)
set_target_properties(ICU::data PROPERTIES IMPORTED_LOCATION ${QM_WIN_PREFIX}/lib/libsicudt.a)
add_library(ICU::uc STATIC IMPORTED)
set_target_properties(ICU::uc PROPERTIES
  IMPORTED_LOCATION ${QM_WIN_PREFIX}/lib/libsicuuc.a
  INTERFACE_INCLUDE_DIRECTORIES ${QM_WIN_PREFIX}/include
  INTERFACE_COMPILE_DEFINITIONS U_STATIC_IMPLEMENTATION
  INTERFACE_LINK_LIBRARIES "ICU::data;advapi32")

include(cmake/release_settings.cmake)

# Dear ImGui with its GLFW, OpenGL 3 and Win32 back ends, as scripts/windeps builds it (no .pc file).
add_library(PkgConfig::IMGUI STATIC IMPORTED)
set_target_properties(PkgConfig::IMGUI PROPERTIES
  IMPORTED_LOCATION ${QM_WIN_PREFIX}/lib/libimgui.a
  INTERFACE_INCLUDE_DIRECTORIES ${QM_WIN_PREFIX}/include/imgui
  INTERFACE_LINK_LIBRARIES "${QM_WIN_PREFIX}/lib/libglfw3.a;opengl32;gdi32;dwmapi;imm32")
include(cmake/qm_embed.cmake)

add_subdirectory(src/core)
add_subdirectory(src/platform)
add_subdirectory(src/settings)
add_subdirectory(src/desktop)
add_subdirectory(src/engine)
add_subdirectory(src/api)
add_subdirectory(src/drive)
add_subdirectory(src/host)
add_subdirectory(src/service)
add_subdirectory(src/update)
add_subdirectory(src/app)
add_subdirectory(src/viewer)
add_subdirectory(src/ui)
add_subdirectory(src/entry)
add_subdirectory(src/tools)

# The program is a windowed one (no console opens beside its windows; a command mode started from
# a console writes to it, see platform::attach_parent_console) with its icon, version
# information and manifest (src/resources).
enable_language(RC)
string(REPLACE "." "," QM_VERSION_COMMAS "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
set(QM_VERSION_QUAD_DOTTED "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
set(QM_ICON_FILE ${PROJECT_BINARY_DIR}/src/resources/quillmere.ico)
set(QM_MANIFEST_FILE ${PROJECT_BINARY_DIR}/src/resources/quillmere.manifest)
configure_file(src/resources/quillmere.manifest ${QM_MANIFEST_FILE} @ONLY)
configure_file(src/resources/quillmere.rc.in ${PROJECT_BINARY_DIR}/src/resources/quillmere.rc @ONLY)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_custom_command(OUTPUT ${QM_ICON_FILE}
                   COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/src/resources/make_ico.py
                           ${PROJECT_SOURCE_DIR}/assets/icon.png ${QM_ICON_FILE}
                   DEPENDS ${PROJECT_SOURCE_DIR}/assets/icon.png ${PROJECT_SOURCE_DIR}/src/resources/make_ico.py
                   VERBATIM)
add_custom_target(quillmere-icon DEPENDS ${QM_ICON_FILE})
add_executable(quillmere WIN32 src/main.cpp ${PROJECT_BINARY_DIR}/src/resources/quillmere.rc)
add_dependencies(quillmere quillmere-icon)
set_source_files_properties(${PROJECT_BINARY_DIR}/src/resources/quillmere.rc PROPERTIES
                            OBJECT_DEPENDS "${QM_ICON_FILE};${QM_MANIFEST_FILE}")
set_target_properties(quillmere PROPERTIES OUTPUT_NAME "quillmere" SUFFIX ".exe"
                      RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/src)
target_link_libraries(quillmere PRIVATE app_entry)
# quillmere.com beside it: the console side that scripts and a console wait for (cmd prefers it to
# the .exe when a command names the program without its extension).
add_executable(quillmere-console src/entry/win/console_launcher.cc)
target_include_directories(quillmere-console PRIVATE ${PROJECT_SOURCE_DIR}/src)  # a header-only part of core
set_target_properties(quillmere-console PROPERTIES OUTPUT_NAME "quillmere" SUFFIX ".com"
                      RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/src)
add_dependencies(quillmere quillmere-console)
# The program and its console side ship without symbol tables or debug sections, as a release
# would: each one's tables go to a file beside it (quillmere.exe.debug, quillmere.com.debug), which
# a debugger finds through the debug link (its name and checksum) in the shipped file. Before the
# signing below, which seals the file as it is then.
foreach(shipped quillmere quillmere-console)
  add_custom_command(TARGET ${shipped} POST_BUILD
                     COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${shipped}> $<TARGET_FILE:${shipped}>.debug
                     COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=$<TARGET_FILE:${shipped}>.debug
                             $<TARGET_FILE:${shipped}>
                     COMMENT "Keeping $<TARGET_FILE_NAME:${shipped}>'s tables in $<TARGET_FILE_NAME:${shipped}>.debug"
                     VERBATIM)
endforeach()
# The program names the files that ship with it, with their hashes, inside the bytes it is signed
# over: an update installs them with it. It is linked again when its console side changes.
set(QM_SHIPPED_WITH_PROGRAM "$<TARGET_FILE:quillmere-console>|$<TARGET_FILE:quillmere-console>.debug|$<TARGET_FILE:quillmere>.debug")
add_custom_command(TARGET quillmere POST_BUILD
                   COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:quillmere> "-DFILES=${QM_SHIPPED_WITH_PROGRAM}"
                           -P ${PROJECT_SOURCE_DIR}/cmake/release_files.cmake
                   COMMENT "Naming the files that ship with quillmere.exe in it"
                   VERBATIM)
set_property(TARGET quillmere APPEND PROPERTY LINK_DEPENDS ${PROJECT_BINARY_DIR}/src/quillmere.com)
# The signer is a build tool, so it must run here: QM_NATIVE_SIGNER names the Linux build's
# quillmere-sign (scripts/setup --windows builds it when the Linux build is there).
set(QM_NATIVE_SIGNER "" CACHE FILEPATH "A quillmere-sign that runs on the build machine")
if(QM_NATIVE_SIGNER AND QM_PROGRAM_SIGNING_KEY)
  add_custom_command(TARGET quillmere POST_BUILD
                     COMMAND ${QM_NATIVE_SIGNER} --key ${QM_PROGRAM_SIGNING_KEY} --expect ${QM_RELEASE_KEY} $<TARGET_FILE:quillmere>
                     COMMENT "Signing quillmere.exe"
                     VERBATIM)
endif()

if(QM_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED CONFIG)
  include(GoogleTest)
  add_subdirectory(tests/core)
  add_subdirectory(tests/platform)
  add_subdirectory(tests/settings)
  add_subdirectory(tests/desktop)
  add_subdirectory(tests/fakes)
  add_subdirectory(tests/engine)
  add_subdirectory(tests/drive)
  add_subdirectory(tests/host)
  add_subdirectory(tests/api)
  add_subdirectory(tests/update)
  add_subdirectory(tests/viewer)
  add_subdirectory(tests/app)
  add_subdirectory(tests/ui)
  add_subdirectory(tests/service)
  add_subdirectory(tests/entry)
endif()

# The runs across the two builds (tests/cross): the Windows program under Wine with the Linux
# build's programs. They share the product's fixed ports, so they run one at a time.
set(QM_LINUX_BUILD "" CACHE PATH "The Linux build folder, for the runs across the two builds")
if(QM_BUILD_TESTS AND QM_LINUX_BUILD)
  foreach(run "windows-probe;WindowsProbeGetsTheLinuxHostsScreen"
              "linux-probe;LinuxProbeGetsTheScreenOfTheWindowsMainWindowsHosting"
              "windows-viewer;WindowsViewerWindowShowsTheLinuxHostsScreen")
    list(GET run 0 mode)
    list(GET run 1 name)
    add_test(NAME CrossBuild.${name} COMMAND ${PROJECT_SOURCE_DIR}/tests/cross/cross_runs.sh ${mode})
    # Wine's desktop is theirs while they run: the Linux probe's picture is compared with the
    # screen, which the platform tests' windows would change in between.
    set_tests_properties(CrossBuild.${name} PROPERTIES
      ENVIRONMENT "QM_LINUX_BUILD=${QM_LINUX_BUILD};QM_WINDOWS_EXE=$<TARGET_FILE:quillmere>"
      RESOURCE_LOCK "product-ports;wine-desktop" TIMEOUT 300)
  endforeach()
endif()
