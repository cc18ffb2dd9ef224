# DLLs that Windows does not take from its own folder alone (they are not
# KnownDLLs): an elevated program started from a folder every player can write
# would load a DLL of such a name planted beside it before the system's. The
# program imports none of them statically: each is linked through a delay-load
# library made here from MinGW's import library, so that it is loaded on first
# use, after the program has limited the DLL search to the system folder
# (platform_win32.cpp). The PE load configuration's DependentLoadFlags would say
# the same without code, but GNU ld writes no load configuration of ours and
# Windows before 10 1607 ignores it; delay loading works on every Windows and
# under Wine.
set(UPDATER_DELAY_LOADED_DLLS bcrypt crypt32 secur32 winhttp winmm)

# Sets out_var to the delay-load libraries, one per DLL above.
function(updater_delay_load_libraries out_var)
  set(_libs "")
  set(_dir "${PROJECT_BINARY_DIR}/delay-load")
  file(MAKE_DIRECTORY "${_dir}")
  find_program(_dlltool NAMES x86_64-w64-mingw32-dlltool REQUIRED)
  find_program(_nm NAMES x86_64-w64-mingw32-nm REQUIRED)
  foreach(_dll IN LISTS UPDATER_DELAY_LOADED_DLLS)
    find_library(_import_lib_${_dll} NAMES "lib${_dll}.a" "${_dll}" REQUIRED)
    set(_def "${_dir}/${_dll}.def")
    set(_lib "${_dir}/lib${_dll}_delay.a")
    if(NOT EXISTS "${_lib}")
      execute_process(COMMAND "${_nm}" "${_import_lib_${_dll}}" OUTPUT_VARIABLE _symbols COMMAND_ERROR_IS_FATAL ANY)
      string(REGEX MATCHALL " I __imp_[A-Za-z0-9_]+" _imports "${_symbols}")
      list(TRANSFORM _imports REPLACE " I __imp_" "")
      list(REMOVE_DUPLICATES _imports)
      list(JOIN _imports "\n" _exports)
      file(WRITE "${_def}" "LIBRARY ${_dll}.dll\nEXPORTS\n${_exports}\n")
      execute_process(COMMAND "${_dlltool}" --input-def "${_def}" --output-delaylib "${_lib}" --dllname "${_dll}.dll"
                      COMMAND_ERROR_IS_FATAL ANY)
    endif()
    list(APPEND _libs "${_lib}")
  endforeach()
  set(${out_var} "${_libs}" PARENT_SCOPE)
endfunction()
