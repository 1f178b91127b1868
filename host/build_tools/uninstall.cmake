# Removes the files that the last install of this build listed in install_manifest.txt (run in the
# build folder by the target "uninstall"). The list names each file under the prefix, as CMake writes
# it with or without DESTDIR: an install into a staging folder is removed with the same DESTDIR.
if(NOT EXISTS install_manifest.txt)
  message(FATAL_ERROR "Nothing to uninstall: this build folder has no install_manifest.txt.")
endif()
file(STRINGS install_manifest.txt installed)
foreach(listed IN LISTS installed)
  set(file "$ENV{DESTDIR}${listed}")
  if(EXISTS "${file}" OR IS_SYMLINK "${file}")
    message(STATUS "Uninstalling: ${file}")
    file(REMOVE "${file}")
  endif()
endforeach()
