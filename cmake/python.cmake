# Locates the project virtualenv's Python 3.12 with pybind11 and NumPy.
set(_vorlit_venv_python "${CMAKE_SOURCE_DIR}/.venv/bin/python")
set(VORLIT_PYTHON "${_vorlit_venv_python}" CACHE FILEPATH "Python 3.12 of the project virtualenv")
# A cache carried over from another tree (a copied build directory) may name
# an interpreter that is not there: fall back to this tree's virtualenv.
if(NOT EXISTS "${VORLIT_PYTHON}" AND EXISTS "${_vorlit_venv_python}")
  set(VORLIT_PYTHON "${_vorlit_venv_python}" CACHE FILEPATH "Python 3.12 of the project virtualenv" FORCE)
endif()
if(NOT EXISTS "${VORLIT_PYTHON}")
  message(FATAL_ERROR "no ${VORLIT_PYTHON}: run scripts/bootstrap.sh first")
endif()
execute_process(
  COMMAND "${VORLIT_PYTHON}" -c
    "import sysconfig, pybind11, sys; assert sys.version_info[:2] == (3, 12), sys.version; print(sysconfig.get_paths()['include']); print(pybind11.get_include()); print(sysconfig.get_config_var('EXT_SUFFIX'))"
  OUTPUT_VARIABLE _vorlit_py_out RESULT_VARIABLE _vorlit_py_rc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _vorlit_py_rc EQUAL 0)
  message(FATAL_ERROR "the virtualenv's Python lacks pybind11 or is not 3.12: run scripts/bootstrap.sh")
endif()
string(REPLACE "\n" ";" _vorlit_py_out "${_vorlit_py_out}")
list(GET _vorlit_py_out 0 VORLIT_PYTHON_INCLUDE)
list(GET _vorlit_py_out 1 VORLIT_PYBIND11_INCLUDE)
list(GET _vorlit_py_out 2 VORLIT_PY_EXT_SUFFIX)
