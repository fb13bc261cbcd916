# embed_file(<target-var> <input> <symbol> [BROTLI])
# Turns a file into a C++ source defining `extern const unsigned char <symbol>[]`
# and `extern const std::size_t <symbol>_size`; BROTLI stores it compressed.
find_program(BROTLI_EXE brotli)
set(_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_to_cpp.cmake)

function(embed_file out_var input symbol)
  cmake_parse_arguments(E "BROTLI" "" "" ${ARGN})
  set(src ${input})
  set(deps ${input})
  if(E_BROTLI)
    if(NOT BROTLI_EXE)
      message(FATAL_ERROR "the brotli command is needed to embed ${input}")
    endif()
    set(src ${CMAKE_CURRENT_BINARY_DIR}/${symbol}.br)
    add_custom_command(OUTPUT ${src}
      COMMAND ${BROTLI_EXE} -f -q 11 -o ${src} ${input}
      DEPENDS ${input} VERBATIM)
    set(deps ${src})
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${symbol}.embed.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${src} -DOUT=${out} -DSYM=${symbol} -P ${_EMBED_SCRIPT}
    DEPENDS ${deps} ${_EMBED_SCRIPT} VERBATIM)
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()

# embed_table(<out-var> <table> <files...>)
# Embeds each file and a table `const shell_embedded::File <table>[]` of
# {file name, bytes, size}, with `<table>_count` entries, in the order given.
function(embed_table out_var table)
  set(sources)
  set(decls "")
  set(rows "")
  set(i 0)
  foreach(f ${ARGN})
    get_filename_component(fname ${f} NAME)
    set(sym "${table}_${i}")
    embed_file(src ${f} ${sym})
    list(APPEND sources ${src})
    string(APPEND decls "extern const unsigned char ${sym}[];\nextern const std::size_t ${sym}_size;\n")
    string(APPEND rows "  {\"${fname}\", ${sym}, ${sym}_size},\n")
    math(EXPR i "${i} + 1")
  endforeach()
  set(table_src ${CMAKE_CURRENT_BINARY_DIR}/${table}.table.cpp)
  file(GENERATE OUTPUT ${table_src} CONTENT
"#include <cstddef>\n#include \"embedded_file.hpp\"\n${decls}extern const shell_embedded::File ${table}[];\nextern const std::size_t ${table}_count;\nconst shell_embedded::File ${table}[] = {\n${rows}  {nullptr, nullptr, 0}};\nconst std::size_t ${table}_count = ${i};\n")
  list(APPEND sources ${table_src})
  set(${out_var} ${sources} PARENT_SCOPE)
endfunction()
