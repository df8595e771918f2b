# Warnings for our own targets only; third-party headers come in as SYSTEM includes.
add_library(velk_warnings INTERFACE)
target_compile_options(velk_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
  -Wnull-dereference -Wimplicit-fallthrough -Wformat=2)
if(VELK_WERROR)
  # GCC 12's flow-based warnings misfire inside Asio, std::regex and libstdc++ once the
  # optimiser (release, or the sanitizer builds' -O1) inlines them; they stay warnings.
  target_compile_options(velk_warnings INTERFACE -Werror
    -Wno-error=null-dereference -Wno-error=restrict -Wno-error=maybe-uninitialized)
endif()
