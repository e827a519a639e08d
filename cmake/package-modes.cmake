# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) on the staged files before they are
# packed: every folder gets mode 755, whatever the umask of the packaging
# shell made of it (install() creates folders through mkdir, which the umask
# narrows); the files already carry the modes install() gave them. CPack runs
# such scripts from CMake 3.19 on, which also brings file(CHMOD).
file(GLOB_RECURSE entries LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(entry IN LISTS entries)
  if(IS_DIRECTORY "${entry}" AND NOT IS_SYMLINK "${entry}")
    file(CHMOD "${entry}" DIRECTORY_PERMISSIONS
         OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
