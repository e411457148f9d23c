# Runs one program extracted from docs/ (PROGRAM: an executable, or a script
# run by PYTHON with the module found in MODULE_DIR) and, when the page shows
# what it prints (EXPECTED), compares its standard output with that.
if(DEFINED PYTHON)
  set(command ${CMAKE_COMMAND} -E env PYTHONPATH=${MODULE_DIR} PYTHONDONTWRITEBYTECODE=1 ${PYTHON} ${PROGRAM})
else()
  set(command ${CMAKE_COMMAND} -E env LD_BIND_NOW=1 ${PROGRAM})
endif()
execute_process(COMMAND ${command} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 60)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PAGE_BLOCK} exited with ${rc}:\n${out}${err}")
endif()
if(EXISTS ${EXPECTED})
  file(READ ${EXPECTED} expected)
  if(NOT out STREQUAL expected)
    message(FATAL_ERROR "${PAGE_BLOCK} printed:\n${out}\nexpected (the page's output block):\n${expected}")
  endif()
endif()
