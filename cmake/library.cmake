# The one shared library: the engine, its C interface and the Python module
# `_vorlit`, loadable both by CPython 3.12 and by a plain C host.
#
# The module's references to CPython's own symbols are made weak (ld -r, then
# objcopy --weaken-symbol), so the library carries no libpython dependency:
# inside an interpreter they resolve to the interpreter's symbols, in a C host
# they stay unresolved and are never called.
file(GLOB VORLIT_PYTHON_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/python/*.cpp ${CMAKE_SOURCE_DIR}/python/*.c)
add_library(vorlit_python_objs OBJECT ${VORLIT_PYTHON_SOURCES})
target_include_directories(vorlit_python_objs SYSTEM PRIVATE ${VORLIT_PYTHON_INCLUDE} ${VORLIT_PYBIND11_INCLUDE})
target_include_directories(vorlit_python_objs PRIVATE ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(vorlit_python_objs PRIVATE fmt::fmt)

set(_vorlit_pymod_obj ${CMAKE_BINARY_DIR}/vorlit_python_module.o)
add_custom_command(
  OUTPUT ${_vorlit_pymod_obj}
  COMMAND ${CMAKE_LINKER} -r -o ${_vorlit_pymod_obj}.tmp $<TARGET_OBJECTS:vorlit_python_objs>
  COMMAND ${CMAKE_OBJCOPY} --wildcard --weaken-symbol=Py* --weaken-symbol=_Py* ${_vorlit_pymod_obj}.tmp ${_vorlit_pymod_obj}
  COMMAND ${CMAKE_COMMAND} -E rm -f ${_vorlit_pymod_obj}.tmp
  DEPENDS $<TARGET_OBJECTS:vorlit_python_objs>
  COMMAND_EXPAND_LISTS
  COMMENT "Weakening CPython references of the module objects")
set_source_files_properties(${_vorlit_pymod_obj} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)

add_library(vorlit SHARED ${VORLIT_OBJECTS} ${_vorlit_pymod_obj})
set_target_properties(vorlit PROPERTIES
  PREFIX "" OUTPUT_NAME "_vorlit" SUFFIX "${VORLIT_PY_EXT_SUFFIX}"
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
  LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/vorlit.map)
target_link_libraries(vorlit PRIVATE fmt::fmt nlohmann_json::nlohmann_json PkgConfig::YAML Threads::Threads)
target_link_options(vorlit PRIVATE
  -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/vorlit.map
  -Wl,-soname,libvorlit.so
  -Wl,-z,defs -Wl,--as-needed)
# The module's type stub and its typed marker sit beside it, here as where it
# is installed, so type checkers that find the module find them too.
foreach(_vorlit_typing_file _vorlit.pyi py.typed)
  configure_file(${CMAKE_SOURCE_DIR}/python/${_vorlit_typing_file} ${CMAKE_BINARY_DIR}/${_vorlit_typing_file} COPYONLY)
endforeach()
# C hosts link against libvorlit.so, a symbolic link to the same file.
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/libvorlit.so
  COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE_NAME:vorlit> ${CMAKE_BINARY_DIR}/libvorlit.so
  DEPENDS vorlit
  VERBATIM)
add_custom_target(vorlit_c_link ALL DEPENDS ${CMAKE_BINARY_DIR}/libvorlit.so)
add_library(vorlit_c SHARED IMPORTED GLOBAL)
set_target_properties(vorlit_c PROPERTIES IMPORTED_LOCATION ${CMAKE_BINARY_DIR}/libvorlit.so IMPORTED_NO_SONAME FALSE)
add_dependencies(vorlit_c vorlit_c_link)
set(VORLIT_LIBRARY_LINK vorlit_c)
