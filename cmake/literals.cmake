# Deployment settings: the ten scrambled literals and the three launch-token
# constants, fixed when the program is built. The run log's name
# (UPDATER_RUN_LOG_FILE_NAME, set beside the verification record's) is
# scrambled too: its default holds the Linux redirect source's plain name.
if(WIN32)
  set(_redirect_source "updater.exe")
  set(_redirect_target "updater_new.exe")
  set(_client "client64.exe")
else()
  set(_redirect_source "updater")
  set(_redirect_target "updater_new")
  set(_client "client64")
endif()

set(UPDATER_SERVER_ROOT "https://updates.example.org/" CACHE STRING "Root URL of the update server")
set(UPDATER_DEFAULT_CHANNEL_PART "production/" CACHE STRING "Channel part used when the configuration file cannot be loaded")
set(UPDATER_CONFIG_FILE_NAME "config.xml" CACHE STRING "Local configuration file naming the channel")
set(UPDATER_MANIFEST_FILE_NAME "list.xml" CACHE STRING "Manifest name under the channel URL")
set(UPDATER_REDIRECT_SOURCE "${_redirect_source}" CACHE STRING "Path whose download is written under UPDATER_REDIRECT_TARGET")
set(UPDATER_REDIRECT_TARGET "${_redirect_target}" CACHE STRING "Path written instead of UPDATER_REDIRECT_SOURCE")
set(UPDATER_ASIDE_SUFFIX ".old.tmp" CACHE STRING "Suffix of the aside name of a replaced file")
set(UPDATER_TOKEN_VARIABLE "CVT" CACHE STRING "Environment variable carrying the launch token")
set(UPDATER_LAUNCH_VERB "runas" CACHE STRING "Shell verb used to start the client (Windows)")
set(UPDATER_CLIENT_EXECUTABLE "${_client}" CACHE STRING "Client executable started after the update")
set(UPDATER_TOKEN_MASK "0x5A17C3E9" CACHE STRING "32-bit mask applied to the tick count of the launch token")
set(UPDATER_TOKEN_SEED "0x27D4EB2F165667C5" CACHE STRING "64-bit XXH64 seed of the launch token")
set(UPDATER_TOKEN_OFFSET "0x1B873593CC9E2D51" CACHE STRING "64-bit offset subtracted from the launch token hash")
set(UPDATER_MANIFEST_PUBLIC_KEY "" CACHE STRING "Ed25519 public key (64 hex digits) of a signed channel; empty: the manifest is not signed")
set(UPDATER_SERIAL_FILE_NAME ".corvane-serial" CACHE STRING "File in the install folder keeping the last accepted serial of a signed channel")
# 64 MiB: a manifest of 100,000 files is about 16 MB; a server (or a network
# between) that sends more is refused while the body arrives.
set(UPDATER_MANIFEST_MAX_BYTES "67108864" CACHE STRING "The most bytes of a manifest body the updater takes; a longer one is refused as it arrives")

find_package(Python3 REQUIRED COMPONENTS Interpreter)

# Writes OUT_DIR/deployment_literals.h (fresh keys on every configure) and
# OUT_DIR/deployment_settings.h for the given server root; every other value
# comes from the cache variables above, apart from the channel key when
# PUBLIC_KEY is given (a test build's own key, or "" for a keyless one) and the
# manifest's bound when MANIFEST_MAX_BYTES is given (a test build's own).
function(updater_generate_literals out_dir server_root)
  cmake_parse_arguments(PARSE_ARGV 2 _gen "" "PUBLIC_KEY;MANIFEST_MAX_BYTES" "")
  if(DEFINED _gen_PUBLIC_KEY)
    set(_public_key "${_gen_PUBLIC_KEY}")
  else()
    set(_public_key "${UPDATER_MANIFEST_PUBLIC_KEY}")
  endif()
  if(DEFINED _gen_MANIFEST_MAX_BYTES)
    set(_manifest_max "${_gen_MANIFEST_MAX_BYTES}")
  else()
    set(_manifest_max "${UPDATER_MANIFEST_MAX_BYTES}")
  endif()
  # At least 64 KiB, and within what a 32-bit size holds.
  if(NOT _manifest_max MATCHES "^[1-9][0-9]*$" OR _manifest_max LESS 65536 OR _manifest_max GREATER 4294967295)
    message(FATAL_ERROR "UPDATER_MANIFEST_MAX_BYTES must be a whole number of bytes from 65536 to 4294967295")
  endif()
  if(NOT _public_key STREQUAL "" AND NOT _public_key MATCHES "^[0-9a-fA-F]+$")
    message(FATAL_ERROR "UPDATER_MANIFEST_PUBLIC_KEY must be empty or 64 hexadecimal digits")
  endif()
  string(LENGTH "${_public_key}" _public_key_length)
  if(NOT _public_key_length EQUAL 0 AND NOT _public_key_length EQUAL 64)
    message(FATAL_ERROR "UPDATER_MANIFEST_PUBLIC_KEY must be empty or 64 hexadecimal digits")
  endif()
  if(NOT UPDATER_SERIAL_FILE_NAME MATCHES "^[A-Za-z0-9._-]+$")
    message(FATAL_ERROR "UPDATER_SERIAL_FILE_NAME must be a plain file name (letters, digits, '.', '_', '-')")
  endif()
  file(MAKE_DIRECTORY "${out_dir}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/scripts/gen_literals.py")
  execute_process(
    COMMAND "${Python3_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/scripts/gen_literals.py"
            "${out_dir}/deployment_literals.h"
            "ServerRoot=narrow:${server_root}"
            "DefaultChannelPart=narrow:${UPDATER_DEFAULT_CHANNEL_PART}"
            "ConfigFileName=narrow:${UPDATER_CONFIG_FILE_NAME}"
            "ManifestFileName=narrow:${UPDATER_MANIFEST_FILE_NAME}"
            "RedirectSource=narrow:${UPDATER_REDIRECT_SOURCE}"
            "RedirectTarget=narrow:${UPDATER_REDIRECT_TARGET}"
            "AsideSuffix=narrow:${UPDATER_ASIDE_SUFFIX}"
            "TokenVariableName=wide:${UPDATER_TOKEN_VARIABLE}"
            "LaunchVerb=wide:${UPDATER_LAUNCH_VERB}"
            "ClientExecutable=wide:${UPDATER_CLIENT_EXECUTABLE}"
            "RunLogFileName=narrow:${UPDATER_RUN_LOG_FILE_NAME}"
    RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "generating the scrambled literals failed")
  endif()
  foreach(_c MASK SEED OFFSET)
    if(NOT UPDATER_TOKEN_${_c} MATCHES "^(0[xX][0-9a-fA-F]+|[0-9]+)$")
      message(FATAL_ERROR "UPDATER_TOKEN_${_c} must be decimal or 0x hexadecimal")
    endif()
  endforeach()
  file(WRITE "${out_dir}/deployment_settings.h.tmp"
"// Generated at configure time: launch-token constants shared with the client.
#pragma once
#include <cstdint>
#define UPDATER_TOKEN_MASK_VALUE static_cast<std::uint32_t>(${UPDATER_TOKEN_MASK}ULL)
#define UPDATER_TOKEN_SEED_VALUE static_cast<std::uint64_t>(${UPDATER_TOKEN_SEED}ULL)
#define UPDATER_TOKEN_OFFSET_VALUE static_cast<std::uint64_t>(${UPDATER_TOKEN_OFFSET}ULL)
// The signed channel: its public key (empty: the manifest is used unsigned, as
// served) and the file keeping the last serial accepted from it.
#define UPDATER_MANIFEST_PUBLIC_KEY_VALUE \"${_public_key}\"
#define UPDATER_SERIAL_FILE_NAME_VALUE \"${UPDATER_SERIAL_FILE_NAME}\"
// The most bytes of a manifest body taken; a longer one is refused as it arrives.
#define UPDATER_MANIFEST_MAX_BYTES_VALUE static_cast<std::uint64_t>(${_manifest_max}ULL)
")
  file(COPY_FILE "${out_dir}/deployment_settings.h.tmp" "${out_dir}/deployment_settings.h" ONLY_IF_DIFFERENT)
endfunction()
