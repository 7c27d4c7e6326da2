# Debian's own python3, which has python3-fastapi and python3-uvicorn. The demo
# runtime's virtual environment is made from it, and the tests run with it: a
# python3 earlier on PATH (a version manager's) lacks Debian's packages.
# Sets OV_SYSTEM_PYTHON3 and OV_SYSTEM_PYTHON3_VERSION (major.minor).
find_program(OV_SYSTEM_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
execute_process(
  COMMAND ${OV_SYSTEM_PYTHON3} -I -c "import fastapi, uvicorn, venv, sys; print('%d.%d' % sys.version_info[:2])"
  RESULT_VARIABLE ov_python3_ok
  OUTPUT_VARIABLE OV_SYSTEM_PYTHON3_VERSION
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT ov_python3_ok EQUAL 0)
  message(FATAL_ERROR "${OV_SYSTEM_PYTHON3} lacks fastapi or uvicorn: the demo studio needs Debian's "
                      "python3-fastapi and python3-uvicorn (scripts/setup installs them)")
endif()
