# The board's vendor libraries. None is linked: the AAC encoder and the image
# tuning are opened by name at run time, and this tree has no binding for the
# TRTC SDK or the GB28181 client library. A board image without one of them
# starts all the same and the feature logs that its library is not available.
# The configure step says which of them this machine does not have.
set(ENCODERD_VENDOR_AAC_LIBRARY "libaacenc.so" CACHE STRING "the AAC encoder library opened at run time")
set(ENCODERD_VENDOR_IMAGE_LIBRARY "libimgflow.so" CACHE STRING "the image-tuning library opened at run time")
set(ENCODERD_VENDOR_TRTC_LIBRARY "libtrtc.so" CACHE STRING "the TRTC SDK (no binding in this build)")
set(ENCODERD_VENDOR_GB28181_LIBRARY "libgb28181.so" CACHE STRING "the GB28181 client library (no binding in this build)")

foreach(item AAC IMAGE TRTC GB28181)
  set(soname ${ENCODERD_VENDOR_${item}_LIBRARY})
  add_compile_definitions(ENCODERD_VENDOR_${item}_LIBRARY="${soname}")
  find_library(ENCODERD_FOUND_${item} NAMES ${soname})
  if(item STREQUAL "TRTC" OR item STREQUAL "GB28181")
    set(use "built without it: the feature answers \"not available\"")
  else()
    set(use "opened at run time when the board has it")
  endif()
  if(ENCODERD_FOUND_${item})
    message(STATUS "Vendor library ${soname}: found (${ENCODERD_FOUND_${item}}), not linked; ${use}")
  else()
    message(STATUS "Vendor library ${soname}: NOT FOUND; ${use}")
  endif()
endforeach()
