# Warnings for our own targets only; third-party headers come in as SYSTEM includes.
add_library(velk_warnings INTERFACE)
target_compile_options(velk_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
  -Wnull-dereference -Wimplicit-fallthrough -Wformat=2)
if(VELK_WERROR)
  target_compile_options(velk_warnings INTERFACE -Werror)
endif()
