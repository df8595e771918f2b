# Every dependency comes from a Debian package; nothing is downloaded at configure time.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81 CONFIG REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3.11 CONFIG REQUIRED)
find_package(tomlplusplus CONFIG REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
find_package(fmt CONFIG REQUIRED)
find_package(date CONFIG REQUIRED)
# Unicode case mapping (full upper-case of TWS status words) and the Secret Service: headers
# only, both libraries are loaded at run time (core/src/platform).
find_package(ICU 72 REQUIRED COMPONENTS uc)
pkg_check_modules(LIBSECRET REQUIRED libsecret-1)
# Response bodies: gzip and deflate with zlib, br with libbrotli, zstd with libzstd. Linked
# statically: each shared one costs every run of velk-cli a mapping and its relocations at
# start-up, most of them runs that never read a compressed body (bench/startup.sh).
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)
find_library(VELK_BROTLIDEC_A NAMES libbrotlidec.a REQUIRED)
find_library(VELK_BROTLICOMMON_A NAMES libbrotlicommon.a REQUIRED)
find_library(VELK_ZSTD_A NAMES libzstd.a REQUIRED)
add_library(velk_codecs INTERFACE)
target_link_libraries(velk_codecs INTERFACE
  ZLIB::ZLIB ${VELK_BROTLIDEC_A} ${VELK_BROTLICOMMON_A} ${VELK_ZSTD_A})
# The terminal screen (velk-cli tui): ncursesw and its terminfo library, statically for the
# same reason; only the tui command touches them.
find_path(VELK_CURSES_INCLUDE NAMES curses.h REQUIRED)
find_library(VELK_NCURSESW_A NAMES libncursesw.a REQUIRED)
find_library(VELK_TINFO_A NAMES libtinfo.a REQUIRED)
add_library(velk_curses INTERFACE)
target_include_directories(velk_curses SYSTEM INTERFACE ${VELK_CURSES_INCLUDE})
target_compile_definitions(velk_curses INTERFACE NCURSES_WIDECHAR=1 _XOPEN_SOURCE_EXTENDED=1)
target_link_libraries(velk_curses INTERFACE ${VELK_NCURSESW_A} ${VELK_TINFO_A})
if(VELK_BUILD_TESTS)
  find_package(GTest CONFIG REQUIRED)
  # The encoders for compressed test bodies (decompression bombs among them).
  pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
endif()
if(VELK_BUILD_BENCH)
  find_package(benchmark CONFIG REQUIRED)
endif()
