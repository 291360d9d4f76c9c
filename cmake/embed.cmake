# mirrowlane_embed(<out_var> <file> <symbol>)
# Generates, at build time, a C++ source that defines `extern const std::string_view <symbol>`
# (namespaces allowed: "mirrowlane::model::project_schema_text") holding the file's bytes,
# and appends that source to <out_var>. The bytes go into a char array, so any content works.
#
# The same file runs in script mode (cmake -P) to write the source.

if(NOT CMAKE_SCRIPT_MODE_FILE)
  set(MIRROWLANE_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

  function(mirrowlane_embed out_var file symbol)
    get_filename_component(name ${file} NAME)
    set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded/${name}.cpp)
    add_custom_command(
      OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -DINPUT=${file} -DOUTPUT=${output} -DSYMBOL=${symbol} -P ${MIRROWLANE_EMBED_SCRIPT}
      DEPENDS ${file} ${MIRROWLANE_EMBED_SCRIPT}
      COMMENT "Embedding ${name}"
      VERBATIM)
    set(${out_var} ${${out_var}} ${output} PARENT_SCOPE)
  endfunction()
  return()
endif()

file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REPEAT "'[^']+'," 16 line)  # CMake's regular expressions have no {n}
string(REGEX REPLACE "(${line})" "\\1\n    " bytes "${bytes}")

if(SYMBOL MATCHES "^(.+)::([A-Za-z_][A-Za-z0-9_]*)$")
  set(open "namespace ${CMAKE_MATCH_1} {\n")
  set(close "}  // namespace ${CMAKE_MATCH_1}\n")
  set(name ${CMAKE_MATCH_2})
else()
  set(open "")
  set(close "")
  set(name ${SYMBOL})
endif()

get_filename_component(input_name ${INPUT} NAME)
# The trailing zero keeps the array non-empty for an empty file; it is not part of the view.
file(WRITE ${OUTPUT}
  "// Generated from ${input_name} by cmake/embed.cmake.\n"
  "#include <string_view>\n\n"
  "${open}"
  "namespace {\n"
  "constexpr char kBytes[] = {\n    ${bytes}0};\n"
  "}  // namespace\n\n"
  "extern const std::string_view ${name};\n"
  "const std::string_view ${name}(kBytes, ${size});\n"
  "${close}")
