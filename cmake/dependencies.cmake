# Third-party libraries of the core, gathered in one interface target.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

add_library(updater_deps INTERFACE)
if(CMAKE_CROSSCOMPILING AND WIN32)
  # Built from Debian's sources by scripts/build-windows.sh into UPDATER_DEPS_PREFIX.
  set(UPDATER_DEPS_PREFIX "" CACHE PATH "Prefix holding the Windows builds of nghttp2, curl, Crypto++, pugixml, xxHash and zstd")
  target_include_directories(updater_deps INTERFACE "${UPDATER_DEPS_PREFIX}/include")
  target_link_directories(updater_deps INTERFACE "${UPDATER_DEPS_PREFIX}/lib")
  target_compile_definitions(updater_deps INTERFACE CURL_STATICLIB NGHTTP2_STATICLIB)
  include(cmake/windows_delay_load.cmake)
  updater_delay_load_libraries(_delay_loaded)
  target_link_libraries(updater_deps INTERFACE curl nghttp2 cryptopp pugixml xxhash zstd ${_delay_loaded}
                        ws2_32 wldap32 advapi32 normaliz shell32 ole32 oleaut32 uuid ntdll)
  target_link_options(updater_deps INTERFACE -static)
else()
  pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
  pkg_check_modules(CRYPTOPP REQUIRED IMPORTED_TARGET libcrypto++)
  pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
  pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
  # The OpenSSL under libcurl, for the system's roots read once per process
  # (src/net/server_trust_posix.cpp).
  pkg_check_modules(OPENSSL REQUIRED IMPORTED_TARGET libssl libcrypto)
  find_package(pugixml REQUIRED)
  target_link_libraries(updater_deps INTERFACE PkgConfig::CURL PkgConfig::CRYPTOPP PkgConfig::XXHASH PkgConfig::ZSTD
                        PkgConfig::OPENSSL pugixml::pugixml)
endif()
