# The build settings of the release store: the public key that signs release channels and the
# hosts of the two public mirrors.
#
# Ordinary builds trust the test key, whose private half lives only in tests/data/release and signs
# the built quillmere.exe, point both mirrors at a closed loopback port and carry the test hooks
# (fault seams of the installer). A release build (-DQUILLMERE_RELEASE=ON) must be given the real
# key and both hosts, and has no test hooks; given QUILLMERE_SIGNING_KEY (the release key's private
# half) it signs quillmere.exe after every link, else the packaging signs it with quillmere-sign.
option(QUILLMERE_RELEASE "Release build: real signing key and mirror hosts, no test hooks" OFF)
set(QUILLMERE_RELEASE_KEY "" CACHE STRING "Ed25519 public key (64 hex digits) that signs release channels")
set(QUILLMERE_DIST_CDN "" CACHE STRING "Host of the CDN mirror of the release store")
set(QUILLMERE_DIST_RAW "" CACHE STRING "Host of the raw-file mirror of the release store")
set(QUILLMERE_SIGNING_KEY "" CACHE FILEPATH
    "Ed25519 private key (PEM) of the release key: signs quillmere.exe after every link")

set(QM_TEST_RELEASE_KEY "c3dbd41f14804f6c30a1a2bb05937b5c53f12ee621af67451115b5bbfa5dff62")
set(QM_CLOSED_MIRROR_HOST "127.0.0.1:1")

set(QM_RELEASE_KEY "${QUILLMERE_RELEASE_KEY}")
set(QM_PROGRAM_SIGNING_KEY "${QUILLMERE_SIGNING_KEY}")
set(QM_DIST_CDN "${QUILLMERE_DIST_CDN}")
set(QM_DIST_RAW "${QUILLMERE_DIST_RAW}")
if(QUILLMERE_RELEASE)
  if(QM_RELEASE_KEY STREQUAL "")
    message(FATAL_ERROR "QUILLMERE_RELEASE needs QUILLMERE_RELEASE_KEY (the release-signing public key)")
  endif()
  if(QM_DIST_CDN STREQUAL "" OR QM_DIST_RAW STREQUAL "")
    message(FATAL_ERROR "QUILLMERE_RELEASE needs both mirror hosts, QUILLMERE_DIST_CDN and QUILLMERE_DIST_RAW")
  endif()
  set(QM_TEST_HOOKS 0)
else()
  if(QM_RELEASE_KEY STREQUAL "")
    set(QM_RELEASE_KEY "${QM_TEST_RELEASE_KEY}")
    # The test key's private half signs the development program file.
    if(QM_PROGRAM_SIGNING_KEY STREQUAL "")
      set(QM_PROGRAM_SIGNING_KEY "${PROJECT_SOURCE_DIR}/tests/data/release/test-release-key.pem")
    endif()
  endif()
  if(QM_DIST_CDN STREQUAL "")
    set(QM_DIST_CDN "${QM_CLOSED_MIRROR_HOST}")
  endif()
  if(QM_DIST_RAW STREQUAL "")
    set(QM_DIST_RAW "${QM_CLOSED_MIRROR_HOST}")
  endif()
  set(QM_TEST_HOOKS 1)
endif()

string(LENGTH "${QM_RELEASE_KEY}" qm_key_length)
if(NOT qm_key_length EQUAL 64 OR NOT QM_RELEASE_KEY MATCHES "^[0-9a-fA-F]+$")
  message(FATAL_ERROR "QUILLMERE_RELEASE_KEY must be 64 hexadecimal digits")
endif()
string(TOLOWER "${QM_RELEASE_KEY}" QM_RELEASE_KEY)
if(QUILLMERE_RELEASE AND QM_RELEASE_KEY STREQUAL QM_TEST_RELEASE_KEY)
  message(FATAL_ERROR "QUILLMERE_RELEASE must not trust the test key of tests/data/release")
endif()
foreach(host QM_DIST_CDN QM_DIST_RAW)
  if(NOT ${host} MATCHES "^[A-Za-z0-9.:-]+$")
    message(FATAL_ERROR "${host}: a mirror host is a host name with an optional port")
  endif()
endforeach()
