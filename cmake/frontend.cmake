# mirrowlane_frontend_table(<out_var>)
# Builds the front-end (frontend/, Vite) into the build tree and generates a C++ source that
# holds its files Brotli-compressed (cmake/embed_frontend.cpp); appends that source to <out_var>.
# Sets MIRROWLANE_FRONTEND_DIST to the built folder. With MIRROWLANE_FRONTEND off the table is
# empty, so a machine without Node still builds the program.

option(MIRROWLANE_FRONTEND "Build the front-end with Node and embed it into the program" ON)

set(MIRROWLANE_FRONTEND_DIR ${CMAKE_CURRENT_LIST_DIR}/../frontend)
cmake_path(NORMAL_PATH MIRROWLANE_FRONTEND_DIR)
set(MIRROWLANE_EMBED_FRONTEND_TOOL ${CMAKE_CURRENT_LIST_DIR}/embed_frontend.cpp)

function(mirrowlane_frontend_table out_var)
  set(table ${CMAKE_CURRENT_BINARY_DIR}/embedded/frontend_table.cpp)
  if(NOT MIRROWLANE_FRONTEND)
    file(CONFIGURE OUTPUT ${table} CONTENT [[
// Generated: this build embeds no front-end.
#include <span>
#include <string_view>

#include "platform/bridge/assets.hpp"

namespace mirrowlane::platform::frontend_table {
extern const std::span<const EmbeddedFile> files;
const std::span<const EmbeddedFile> files;
extern const std::span<const std::string_view> csp_hashes;
const std::span<const std::string_view> csp_hashes;
}  // namespace mirrowlane::platform::frontend_table
]])
    set(${out_var} ${${out_var}} ${table} PARENT_SCOPE)
    return()
  endif()

  set(frontend ${MIRROWLANE_FRONTEND_DIR})
  find_program(MIRROWLANE_NPM npm)
  if(NOT MIRROWLANE_NPM)
    message(FATAL_ERROR "npm not found: run scripts/setup, or configure with -DMIRROWLANE_FRONTEND=OFF")
  endif()
  # npm ci writes this file; depending on it rebuilds the front-end after a new install.
  set(installed ${frontend}/node_modules/.package-lock.json)
  if(NOT EXISTS ${installed})
    message(FATAL_ERROR "frontend/node_modules is missing: run scripts/setup, or configure with -DMIRROWLANE_FRONTEND=OFF")
  endif()
  pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)

  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${frontend}/src/* ${frontend}/public/* ${frontend}/vite/* ${frontend}/patches/*)
  set(dist ${CMAKE_BINARY_DIR}/frontend/dist)
  set(stamp ${CMAKE_BINARY_DIR}/frontend/dist.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${MIRROWLANE_NPM} run --silent build -- --outDir ${dist} --emptyOutDir --logLevel warn
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    WORKING_DIRECTORY ${frontend}
    DEPENDS ${sources} ${installed}
      ${frontend}/index.html ${frontend}/package.json ${frontend}/package-lock.json
      ${frontend}/vite.config.ts ${frontend}/tsconfig.json ${frontend}/tsconfig.node.json
      ${CMAKE_CURRENT_LIST_DIR}/../core/ai/reasoning/reasoning_catalog.json
    COMMENT "Building the front-end"
    VERBATIM)

  add_executable(mirrowlane_embed_frontend ${MIRROWLANE_EMBED_FRONTEND_TOOL})
  target_link_libraries(mirrowlane_embed_frontend PRIVATE PkgConfig::BROTLIENC OpenSSL::Crypto)
  add_custom_command(
    OUTPUT ${table}
    COMMAND mirrowlane_embed_frontend ${dist} ${table}
    DEPENDS ${stamp} mirrowlane_embed_frontend
    COMMENT "Embedding the front-end"
    VERBATIM)

  set(${out_var} ${${out_var}} ${table} PARENT_SCOPE)
  set(MIRROWLANE_FRONTEND_DIST ${dist} PARENT_SCOPE)
endfunction()
