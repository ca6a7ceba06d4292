# Man pages, one scdoc source each (docs/man/NAME.SECTION.scd), built into
# build/man and installed to share/man/manSECTION. Without scdoc (Debian
# package scdoc, installed by scripts/deps) they are skipped with a message.
include(GNUInstallDirs)

find_program(TARVEL_SCDOC scdoc)
file(GLOB man_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/*.scd)
if(NOT TARVEL_SCDOC)
  message(STATUS "scdoc not found: the man pages are not built (apt-get install scdoc)")
  return()
endif()

set(man_pages)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/man)
foreach(source ${man_sources})
  get_filename_component(page ${source} NAME_WLE)  # tarvelsms.1
  string(REGEX REPLACE "^.*\\.([0-9])$" "\\1" section ${page})
  set(out ${CMAKE_BINARY_DIR}/man/${page})
  add_custom_command(
    OUTPUT ${out}
    COMMAND sh -c "\"$1\" < \"$2\" > \"$3.tmp\" && mv \"$3.tmp\" \"$3\"" sh ${TARVEL_SCDOC}
            ${source} ${out}
    DEPENDS ${source}
    COMMENT "Man page ${page}"
    VERBATIM)
  list(APPEND man_pages ${out})
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
add_custom_target(man ALL DEPENDS ${man_pages})
