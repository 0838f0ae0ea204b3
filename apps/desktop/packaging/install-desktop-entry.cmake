# Run by `cmake --install`: writes the desktop entry with the executable's
# place under the prefix given to this install (DESTDIR left out, since the
# entry names where the program runs from, not where it is staged).
set(TAVRINE_EXEC "${CMAKE_INSTALL_PREFIX}/${TAVRINE_BINDIR}/tavrine-download")
set(target "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${TAVRINE_DATADIR}/applications/app.tavrine.download.desktop")
configure_file("${TAVRINE_ENTRY_TEMPLATE}" "${target}" @ONLY)
message(STATUS "Installing: ${target}")
