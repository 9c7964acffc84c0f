# Arrow C++ as shipped inside the pyarrow wheel: headers from
# pyarrow.get_include(), libarrow from pyarrow.get_library_dirs().
find_package(Threads REQUIRED)
execute_process(
  COMMAND ${Python_EXECUTABLE} -c "
import pyarrow as pa
try:
    pa.create_library_symlinks()
except Exception:
    pass
print(pa.get_include())
print(pa.get_library_dirs()[0])
print(pa.__version__)"
  OUTPUT_VARIABLE _cw_pa_out
  RESULT_VARIABLE _cw_pa_rc
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _cw_pa_rc EQUAL 0)
  message(FATAL_ERROR "pyarrow is needed to build: ${_cw_pa_out}")
endif()
string(REPLACE "\n" ";" _cw_pa_lines "${_cw_pa_out}")
list(GET _cw_pa_lines 0 CW_PYARROW_INCLUDE_DIR)
list(GET _cw_pa_lines 1 CW_PYARROW_LIB_DIR)
list(GET _cw_pa_lines 2 CW_PYARROW_VERSION)
message(STATUS "pyarrow ${CW_PYARROW_VERSION}: ${CW_PYARROW_LIB_DIR}")

# The symlink libarrow.so exists only where create_library_symlinks could
# write; otherwise link the versioned file itself.
find_library(CW_ARROW_LIBRARY NAMES arrow PATHS ${CW_PYARROW_LIB_DIR} NO_DEFAULT_PATH)
if(NOT CW_ARROW_LIBRARY)
  file(GLOB _cw_arrow_versioned ${CW_PYARROW_LIB_DIR}/libarrow.so.[0-9]*)
  list(SORT _cw_arrow_versioned)
  list(GET _cw_arrow_versioned 0 CW_ARROW_LIBRARY)
endif()
if(NOT CW_ARROW_LIBRARY)
  message(FATAL_ERROR "libarrow not found in ${CW_PYARROW_LIB_DIR}")
endif()

add_library(cw_arrow INTERFACE)
target_include_directories(cw_arrow SYSTEM INTERFACE ${CW_PYARROW_INCLUDE_DIR})
target_link_libraries(cw_arrow INTERFACE ${CW_ARROW_LIBRARY})
