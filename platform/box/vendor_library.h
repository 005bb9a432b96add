// Vendor libraries of the board (the AAC encoder, image tuning): not linked,
// opened by name the first time a feature needs one, so a board image without
// a library still starts and only that feature is refused.
#pragma once

namespace platform {

// The address of a function of the library, or null when the library or the
// function is missing. The first attempt on a missing library logs
// "<feature>: <library> not available (<reason>)"; a missing function is
// logged once per library.
void* vendor_function_address(const char* soname, const char* feature, const char* name);

template <typename F>
F* vendor_function(const char* soname, const char* feature, const char* name) {
  return reinterpret_cast<F*>(vendor_function_address(soname, feature, name));
}

}  // namespace platform
