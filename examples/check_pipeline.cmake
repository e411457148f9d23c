# Runs one of the example hosts and compares its output with the expected
# text: the C host (HOST, YAML) with every symbol bound at load, or the
# Python host (PYTHON, SCRIPT) against the module built in MODULE_DIR.
if(DEFINED SCRIPT)
  set(name pipeline.py)
  set(command ${CMAKE_COMMAND} -E env PYTHONPATH=${MODULE_DIR} PYTHONDONTWRITEBYTECODE=1 ${PYTHON} ${SCRIPT})
else()
  set(name pipeline_host)
  set(command ${CMAKE_COMMAND} -E env LD_BIND_NOW=1 ${HOST} ${YAML})
endif()
execute_process(COMMAND ${command} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 60)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${name} exited with ${rc}:\n${out}${err}")
endif()
file(READ ${EXPECTED} expected)
if(NOT out STREQUAL expected)
  message(FATAL_ERROR "${name} printed:\n${out}\nexpected:\n${expected}")
endif()
