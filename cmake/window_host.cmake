# Chooses the progress window host. Every host implements src/window/browser_window.h.
add_library(updater_host_deps INTERFACE)
if(UPDATER_WINDOW_HOST STREQUAL "auto")
  pkg_check_modules(WEBKITGTK QUIET IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)
  if(WEBKITGTK_FOUND AND EXISTS "${PROJECT_SOURCE_DIR}/src/window/host_gtk/browser_host_gtk.cpp")
    set(UPDATER_WINDOW_HOST gtk)
  else()
    set(UPDATER_WINDOW_HOST none)
  endif()
endif()
message(STATUS "Progress window host: ${UPDATER_WINDOW_HOST}")

if(UPDATER_WINDOW_HOST STREQUAL "gtk")
  pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)
  # gmodule asks for --export-dynamic, which would put every function name of the
  # program into its dynamic symbol table (kept by stripping); nothing here
  # looks symbols up by name.
  get_target_property(_gtk_link_options PkgConfig::WEBKITGTK INTERFACE_LINK_OPTIONS)
  if(_gtk_link_options)
    list(REMOVE_ITEM _gtk_link_options "-Wl,--export-dynamic")
    set_target_properties(PkgConfig::WEBKITGTK PROPERTIES INTERFACE_LINK_OPTIONS "${_gtk_link_options}")
  endif()
  file(GLOB UPDATER_GTK_HOST_SOURCES CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/window/host_gtk/*.cpp")
  add_library(updater_gtk_deps INTERFACE)
  target_link_libraries(updater_gtk_deps INTERFACE PkgConfig::WEBKITGTK)
  # As a module beside the program, loaded when a window is made, GTK and
  # WebKitGTK stay out of every run that makes none; linked in, they load at
  # every start.
  option(UPDATER_GTK_HOST_MODULE "Build the GTK window host as a module loaded when a window is made" ON)
  if(UPDATER_GTK_HOST_MODULE)
    set(UPDATER_WINDOW_MODULE_FILE_NAME "corvane-window-gtk.so")
    set(UPDATER_HOST_SOURCES "${PROJECT_SOURCE_DIR}/src/window/host_module/browser_host_module.cpp")
    target_link_libraries(updater_host_deps INTERFACE ${CMAKE_DL_LIBS})
    target_compile_definitions(updater_host_deps INTERFACE
                               UPDATER_WINDOW_MODULE_FILE_NAME="${UPDATER_WINDOW_MODULE_FILE_NAME}")
    add_library(corvane-window-gtk MODULE ${UPDATER_GTK_HOST_SOURCES}
                "${PROJECT_SOURCE_DIR}/src/window/data_url.cpp" "${PROJECT_SOURCE_DIR}/src/window/script_text.cpp")
    set_target_properties(corvane-window-gtk PROPERTIES
      PREFIX "" OUTPUT_NAME corvane-window-gtk SUFFIX ".so"
      LIBRARY_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}"
      CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
    target_include_directories(corvane-window-gtk PRIVATE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(corvane-window-gtk PRIVATE updater_gtk_deps)
    target_link_options(corvane-window-gtk PRIVATE -Wl,--no-undefined)
    if(NOT UPDATER_SANITIZE)
      target_link_options(corvane-window-gtk PRIVATE -s)
    endif()
  else()
    set(UPDATER_HOST_SOURCES ${UPDATER_GTK_HOST_SOURCES})
    target_link_libraries(updater_host_deps INTERFACE updater_gtk_deps)
  endif()
  list(APPEND UPDATER_HOST_SOURCES "${PROJECT_SOURCE_DIR}/src/window/progress_page_linked.cpp")
elseif(UPDATER_WINDOW_HOST STREQUAL "win32")
  file(GLOB UPDATER_HOST_SOURCES CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/window/host_win32/*.cpp")
elseif(UPDATER_WINDOW_HOST STREQUAL "none")
  set(UPDATER_HOST_SOURCES "${PROJECT_SOURCE_DIR}/src/window/host_none/browser_host_none.cpp")
else()
  message(FATAL_ERROR "UPDATER_WINDOW_HOST must be gtk, win32, none or auto")
endif()
