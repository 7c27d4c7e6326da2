# What a Windows build takes from the Linux machine that cross-builds it.

enable_language(RC)

# nlohmann/json is header-only: its folder alone, not the whole of /usr/include,
# whose Linux headers would shadow mingw's.
find_path(OV_NLOHMANN_INCLUDE nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(ov_third_party ${PROJECT_BINARY_DIR}/third-party/include)
file(MAKE_DIRECTORY ${ov_third_party})
file(CREATE_LINK ${OV_NLOHMANN_INCLUDE}/nlohmann ${ov_third_party}/nlohmann SYMBOLIC)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${ov_third_party})

# GoogleTest from Debian's source package, built by the cross compiler.
set(OV_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources (Debian's googletest)")

# The C++ sources generated at build time come from a tool that runs on the
# build machine, so it is compiled by the build machine's compiler.
find_program(OV_HOST_CXX NAMES c++ g++ REQUIRED NO_CMAKE_FIND_ROOT_PATH)
set(OV_EMBED_TOOL ${PROJECT_BINARY_DIR}/host-tools/ov_embed)
add_custom_command(
  OUTPUT ${OV_EMBED_TOOL}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/host-tools
  COMMAND ${OV_HOST_CXX} -std=c++20 -O1 -o ${OV_EMBED_TOOL} ${PROJECT_SOURCE_DIR}/tools/embed.cpp
  DEPENDS ${PROJECT_SOURCE_DIR}/tools/embed.cpp
  COMMENT "Building the embed tool for the build machine"
  VERBATIM)
add_custom_target(ov_embed_tool DEPENDS ${OV_EMBED_TOOL})

# Tests run under Wine with the build folder's own prefix (see tests/wine/).
set(OV_WINE_PREFIX ${PROJECT_BINARY_DIR}/wine-prefix)
configure_file(${PROJECT_SOURCE_DIR}/tests/wine/wine-run.in ${PROJECT_BINARY_DIR}/wine-run
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE @ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_BINARY_DIR}/wine-run --buffered)
