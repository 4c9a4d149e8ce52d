# The module for 64-bit Windows, cross-built with mingw-w64: velmo_engine.pyd
# against the limited API of CPython 3.10, importing nothing from Python but
# python3.dll (the stable ABI's DLL, the same in every CPython >= 3.10).
#
# No Windows Python is needed: the limited API's headers are the build
# machine's CPython's, with pyconfig.h replaced by the Windows one in this
# directory, and python3.dll's import library is made by dlltool from
# python3.def, the stable-ABI functions and data the module uses.

find_package(Python3 3.10 REQUIRED COMPONENTS Interpreter)
execute_process(
  COMMAND ${Python3_EXECUTABLE} -c "import sysconfig; print(sysconfig.get_paths()['include'])"
  OUTPUT_VARIABLE VELMO_HOST_PYTHON_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
# A copy without the build machine's pyconfig.h: Python.h includes it by a
# quoted name, which finds a header beside it before any include directory.
set(VELMO_WIN_PYTHON_INCLUDE ${CMAKE_BINARY_DIR}/python-include)
file(REMOVE_RECURSE ${VELMO_WIN_PYTHON_INCLUDE})
file(COPY ${VELMO_HOST_PYTHON_INCLUDE}/ DESTINATION ${VELMO_WIN_PYTHON_INCLUDE}
     PATTERN pyconfig.h EXCLUDE PATTERN internal EXCLUDE)

find_program(VELMO_DLLTOOL NAMES x86_64-w64-mingw32-dlltool REQUIRED)
set(VELMO_PYTHON3_IMPLIB ${CMAKE_CURRENT_BINARY_DIR}/libpython3.a)
add_custom_command(
  OUTPUT ${VELMO_PYTHON3_IMPLIB}
  COMMAND ${VELMO_DLLTOOL} --input-def ${CMAKE_CURRENT_SOURCE_DIR}/windows/python3.def
          --dllname python3.dll --output-lib ${VELMO_PYTHON3_IMPLIB}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/windows/python3.def
  COMMENT "python3.dll import library")
add_custom_target(velmo_python3_implib DEPENDS ${VELMO_PYTHON3_IMPLIB})

add_library(velmo_engine MODULE ${VELMO_MODULE_SOURCES})
add_dependencies(velmo_engine velmo_python3_implib)
# An extension module on Windows is a DLL named .pyd; an abi3 one has no tag
# in its name.
set_target_properties(velmo_engine PROPERTIES PREFIX "" SUFFIX ".pyd")
target_include_directories(velmo_engine BEFORE PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/windows
                           ${VELMO_WIN_PYTHON_INCLUDE})
# Static C++ runtime, libgcc and winpthread: nothing to ship beside the .pyd.
# Only PyInit_velmo_engine is exported (the toolchain exports every symbol of
# a DLL without a declared export otherwise).
target_link_options(velmo_engine PRIVATE -static -static-libstdc++ -static-libgcc
                    -Wl,--exclude-all-symbols)
target_link_libraries(velmo_engine PRIVATE ${VELMO_PYTHON3_IMPLIB})
