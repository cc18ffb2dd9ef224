# The progress page script linked into the program (resource 108 on Windows).
# Until the page sources land in resources/, an empty page stands in.
set(_page_cpp "${PROJECT_BINARY_DIR}/generated/progress_page.cpp")
file(WRITE "${_page_cpp}.tmp" "extern const char UpdaterProgressPage[] = \"\";\n")
file(COPY_FILE "${_page_cpp}.tmp" "${_page_cpp}" ONLY_IF_DIFFERENT)
add_library(updater_page OBJECT "${_page_cpp}")
