# Run at install time (install(CODE) in cmake/packaging.cmake), by
# cmake --install and by CPack alike: writes the desktop entry with the full
# path of the wrapper under the prefix installed to (/usr for the .deb, which
# CPack stages under DESTDIR), and installs it. The path is the program of
# the entry's Exec key, quoted as freedesktop.org's desktop entry format asks when it
# holds a reserved character (a space, a quote, $ and the like), then escaped
# as a string value: a backslash doubled, a % doubled as a field code's sign.
# In: TARVEL_ENTRY_TEMPLATE, TARVEL_ENTRY_OUTPUT (the build tree's copy),
# TARVEL_WRAPPER and TARVEL_APPLICATIONS (both relative to the prefix).
set(program "${CMAKE_INSTALL_PREFIX}/${TARVEL_WRAPPER}")
string(REGEX MATCH "[ \t\n\"'\\><~|&;$*?#()`]" reserved "${program}")
if(reserved)
  string(REGEX REPLACE "([\"`$\\])" "\\\\\\1" program "${program}")
  set(program "\"${program}\"")
endif()
string(REPLACE "\\" "\\\\" program "${program}")
string(REPLACE "%" "%%" TARVEL_DESKTOP_EXEC "${program}")
configure_file("${TARVEL_ENTRY_TEMPLATE}" "${TARVEL_ENTRY_OUTPUT}" @ONLY NEWLINE_STYLE UNIX)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${TARVEL_APPLICATIONS}" TYPE FILE
     FILES "${TARVEL_ENTRY_OUTPUT}")
