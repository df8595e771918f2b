// Looking up functions in a library loaded with dlopen.
#pragma once

#include <dlfcn.h>
#include <string>

namespace velk::platform {

// The loader's description of its last failure.
inline std::string last_dl_error() {
  const char* text = ::dlerror();
  return text != nullptr ? text : "unknown reason";
}

// Sets `function` to `name` in the library `handle`; false when it has no such symbol.
template <class Function>
bool look_up(void* handle, const char* name, Function& function) {
  void* found = ::dlsym(handle, name);
  if (found == nullptr) return false;
  function = reinterpret_cast<Function>(found);
  return true;
}

}  // namespace velk::platform
