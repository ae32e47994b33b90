# Finds Apache Arrow C++ inside the pyarrow wheel of the project's virtualenv
# and defines the imported targets quarn::arrow and quarn::arrow_compute.
#
# QUARN_PYTHON names the interpreter whose pyarrow is used (default: .venv).
set(QUARN_PYTHON "${PROJECT_SOURCE_DIR}/.venv/bin/python" CACHE FILEPATH
    "Python interpreter whose pyarrow wheel provides Arrow C++")

if(NOT EXISTS "${QUARN_PYTHON}")
  message(FATAL_ERROR
    "No Python at ${QUARN_PYTHON}. Run dev/setup first: it creates .venv with "
    "the pinned pyarrow wheel that provides Arrow C++.")
endif()

execute_process(
  COMMAND "${QUARN_PYTHON}" -c
    "import pyarrow as pa; print(pa.__version__); print(pa.get_include()); print(pa.get_library_dirs()[0])"
  OUTPUT_VARIABLE _pa_out
  ERROR_VARIABLE _pa_err
  RESULT_VARIABLE _pa_rc
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _pa_rc EQUAL 0)
  message(FATAL_ERROR
    "pyarrow is not importable from ${QUARN_PYTHON}: ${_pa_err}\n"
    "Run dev/setup to install the pinned requirements.")
endif()
string(REPLACE "\n" ";" _pa_lines "${_pa_out}")
list(GET _pa_lines 0 QUARN_ARROW_VERSION)
list(GET _pa_lines 1 QUARN_ARROW_INCLUDE_DIR)
list(GET _pa_lines 2 QUARN_ARROW_LIB_DIR)

if(SKBUILD)
  # pip's build environment is a new folder each time: compile against a
  # stable one (cmake/WheelBuildEnv.cmake). The checkout's .venv also serves
  # the libraries when it has their unversioned names; a copy has headers only.
  include("${CMAKE_CURRENT_LIST_DIR}/WheelBuildEnv.cmake")
  get_filename_component(_pa_pkg "${QUARN_ARROW_INCLUDE_DIR}" DIRECTORY)
  quarn_stable_package_dir(pyarrow "${QUARN_ARROW_VERSION}" "${_pa_pkg}" _pa_stable include)
  set(QUARN_ARROW_INCLUDE_DIR "${_pa_stable}/include")
  if(_pa_stable_IN_VENV AND EXISTS "${_pa_stable}/libarrow.so"
     AND EXISTS "${_pa_stable}/libarrow_compute.so")
    set(QUARN_ARROW_LIB_DIR "${_pa_stable}")
  endif()
endif()

foreach(_lib arrow arrow_compute)
  set(_path "${QUARN_ARROW_LIB_DIR}/lib${_lib}.so")
  if(NOT EXISTS "${_path}")
    message(FATAL_ERROR
      "${_path} is missing: the wheel's unversioned library names are created by "
      "pyarrow.create_library_symlinks() (dev/setup runs it).")
  endif()
  add_library(quarn::${_lib} SHARED IMPORTED GLOBAL)
  set_target_properties(quarn::${_lib} PROPERTIES
    IMPORTED_LOCATION "${_path}"
    IMPORTED_NO_SONAME FALSE
    INTERFACE_INCLUDE_DIRECTORIES "${QUARN_ARROW_INCLUDE_DIR}")
endforeach()
set_property(TARGET quarn::arrow_compute APPEND PROPERTY INTERFACE_LINK_LIBRARIES quarn::arrow)
message(STATUS "Arrow C++ ${QUARN_ARROW_VERSION} from ${QUARN_ARROW_LIB_DIR}")
