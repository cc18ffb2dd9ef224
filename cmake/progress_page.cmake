# The progress page script linked into the program (resource 108 on Windows),
# built from resources/page and the committed assets in resources/assets.
#
# Outputs, in ${PROJECT_BINARY_DIR}/generated/:
#   progress_page.cpp  defines UpdaterProgressPage (the OBJECT library updater_page)
#   progress_page.js   the page statement alone
#   progress_page.bin  the statement followed by one zero byte, for the .rc
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(_page_out "${PROJECT_BINARY_DIR}/generated")
set(_page_generator "${PROJECT_SOURCE_DIR}/resources/build_page.py")
file(GLOB _page_sources LIST_DIRECTORIES false CONFIGURE_DEPENDS
  "${PROJECT_SOURCE_DIR}/resources/page/*"
  "${PROJECT_SOURCE_DIR}/resources/assets/*")

# The configured deployment literals must not appear in the page text either
# (the defaults are always checked by the generator).
set(_page_forbid)
foreach(_name SERVER_ROOT DEFAULT_CHANNEL_PART CONFIG_FILE_NAME MANIFEST_FILE_NAME
              REDIRECT_SOURCE REDIRECT_TARGET ASIDE_SUFFIX TOKEN_VARIABLE
              LAUNCH_VERB CLIENT_EXECUTABLE)
  if(NOT "${UPDATER_${_name}}" STREQUAL "")
    list(APPEND _page_forbid "--forbid=${UPDATER_${_name}}")
  endif()
endforeach()

set(UPDATER_PROGRESS_PAGE_CPP "${_page_out}/progress_page.cpp")
set(UPDATER_PROGRESS_PAGE_JS "${_page_out}/progress_page.js")
set(UPDATER_PROGRESS_PAGE_BIN "${_page_out}/progress_page.bin")
# Further Windows resources, used as they are.
set(UPDATER_APP_ICON_PNG "${PROJECT_SOURCE_DIR}/resources/assets/icon.png")
set(UPDATER_APP_MANIFEST "${PROJECT_SOURCE_DIR}/resources/updater.manifest")

add_custom_command(
  OUTPUT "${UPDATER_PROGRESS_PAGE_CPP}" "${UPDATER_PROGRESS_PAGE_JS}" "${UPDATER_PROGRESS_PAGE_BIN}"
  COMMAND "${Python3_EXECUTABLE}" "${_page_generator}"
          "${PROJECT_SOURCE_DIR}/resources/page" "${PROJECT_SOURCE_DIR}/resources/assets"
          "${_page_out}" ${_page_forbid}
  DEPENDS "${_page_generator}" ${_page_sources}
  COMMENT "Building the progress page script"
  VERBATIM)
add_custom_target(updater_page_text DEPENDS "${UPDATER_PROGRESS_PAGE_JS}" "${UPDATER_PROGRESS_PAGE_BIN}")

add_library(updater_page OBJECT "${UPDATER_PROGRESS_PAGE_CPP}")
add_dependencies(updater_page updater_page_text)
