# Warnings for our own targets only; third-party headers come in as SYSTEM includes.
add_library(velk_warnings INTERFACE)
# GCC 12's flow-based warnings misfire inside Asio, std::regex and libstdc++ once the
# optimiser (release, or the sanitizer builds' -O1) inlines them. -Wnull-dereference is
# one of them and only the developer and CI builds (VELK_WERROR) ask for it, so that the
# build a user runs is quiet; there these stay warnings rather than errors.
target_compile_options(velk_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
  $<$<BOOL:${VELK_WERROR}>:-Wnull-dereference> -Wimplicit-fallthrough -Wformat=2)
if(VELK_WERROR)
  target_compile_options(velk_warnings INTERFACE -Werror -Wno-error=null-dereference)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(velk_warnings INTERFACE
      -Wno-error=restrict -Wno-error=maybe-uninitialized)
  endif()
endif()
