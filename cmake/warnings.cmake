# Warnings for our own targets only; third-party headers come in as SYSTEM includes.
add_library(velk_warnings INTERFACE)
target_compile_options(velk_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
  -Wnull-dereference -Wimplicit-fallthrough -Wformat=2)
if(VELK_WERROR)
  # GCC 12's flow-based -Wnull-dereference and -Wrestrict misfire inside Asio and libstdc++
  # once the optimiser inlines them; they stay warnings there instead of failing the build.
  target_compile_options(velk_warnings INTERFACE -Werror
    $<$<NOT:$<CONFIG:Debug>>:-Wno-error=null-dereference -Wno-error=restrict>)
endif()
