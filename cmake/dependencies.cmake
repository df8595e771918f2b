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
# Response bodies: gzip and deflate with zlib, br with libbrotli, zstd with libzstd.
find_package(ZLIB REQUIRED)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
if(VELK_BUILD_TESTS)
  find_package(GTest CONFIG REQUIRED)
  # The encoders for compressed test bodies (decompression bombs among them).
  pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
endif()
if(VELK_BUILD_BENCH)
  find_package(benchmark CONFIG REQUIRED)
endif()
