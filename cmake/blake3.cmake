# BLAKE3: the official C implementation with its x86-64 assembly, compiled
# from the sources that Debian's librust-blake3-dev installs. They are read
# from the system and never copied into this repository.
file(GLOB _cw_blake3_dirs /usr/share/cargo/registry/blake3-*/c)
if(NOT _cw_blake3_dirs)
  message(FATAL_ERROR "BLAKE3 C sources not found; install librust-blake3-dev")
endif()
list(SORT _cw_blake3_dirs)
list(REVERSE _cw_blake3_dirs)
list(GET _cw_blake3_dirs 0 CW_BLAKE3_DIR)
message(STATUS "BLAKE3 sources: ${CW_BLAKE3_DIR}")

set(_cw_blake3_sources
  ${CW_BLAKE3_DIR}/blake3.c
  ${CW_BLAKE3_DIR}/blake3_dispatch.c
  ${CW_BLAKE3_DIR}/blake3_portable.c)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  list(APPEND _cw_blake3_sources
    ${CW_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
    ${CW_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
    ${CW_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
    ${CW_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
  set(_cw_blake3_defs)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
  list(APPEND _cw_blake3_sources ${CW_BLAKE3_DIR}/blake3_neon.c)
  set(_cw_blake3_defs BLAKE3_USE_NEON=1)
else()
  set(_cw_blake3_defs BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()
add_library(cw_blake3 STATIC ${_cw_blake3_sources})
target_include_directories(cw_blake3 SYSTEM PUBLIC ${CW_BLAKE3_DIR})
target_compile_definitions(cw_blake3 PRIVATE ${_cw_blake3_defs})
set_target_properties(cw_blake3 PROPERTIES C_VISIBILITY_PRESET hidden POSITION_INDEPENDENT_CODE ON)
