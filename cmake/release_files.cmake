# Appends to a program file the marks that name the files shipping with it, each with the SHA-256
# of the file built with it (QUILLMERE-RELEASE-FILE:<name:hash>), before the program is signed:
# the server road's update installs them with the program, checked against these hashes.
# cmake -DPROGRAM=path -DFILES=path|path|... -P release_files.cmake
string(REPLACE "|" ";" files "${FILES}")
set(marks "")
foreach(file IN LISTS files)
  file(SHA256 "${file}" hash)
  cmake_path(GET file FILENAME name)
  string(APPEND marks "QUILLMERE-RELEASE-FILE:<${name}:${hash}>\n")
endforeach()
file(APPEND "${PROGRAM}" "${marks}")
