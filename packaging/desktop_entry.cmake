# The desktop entry's Exec line, run by `cmake --install` once the prefix is known.
# A prefix such as "/opt/my apps" must not split the program's path into a program and
# arguments, nor a "%" in it be read as a field code: the path is written the way a
# launcher parses it back.

# `out`: the Exec value (before " %u") that names the program at `path`. An argument
# holding a character the launcher's shell-like parsing reserves is double-quoted, with
# ", `, $ and \ escaped inside; a literal % is %%; the whole is then escaped once more
# as a desktop-file string value (\\, and \n, \t, \r so that the line stays one line).
function(lumoria_desktop_exec_value path out)
  set(v "${path}")
  # The reserved characters, and a carriage return, which some parsers also split on
  # (in a CMake regex a backslash inside brackets is itself).
  if(v MATCHES "[ \t\n\r\"'\\><~|&;$*?#()`]")
    string(REPLACE "\\" "\\\\" v "${v}")
    string(REPLACE "\"" "\\\"" v "${v}")
    string(REPLACE "`" "\\`" v "${v}")
    string(REPLACE "$" "\\$" v "${v}")
    set(v "\"${v}\"")
  endif()
  string(REPLACE "%" "%%" v "${v}")
  string(REPLACE "\\" "\\\\" v "${v}")
  string(REPLACE "\n" "\\n" v "${v}")
  string(REPLACE "\t" "\\t" v "${v}")
  string(REPLACE "\r" "\\r" v "${v}")
  set(${out} "${v}" PARENT_SCOPE)
endfunction()

# `out`: the entry `template` (its @LUMORIA_EXEC@ replaced) for the program at `path`.
function(lumoria_desktop_entry template path out)
  lumoria_desktop_exec_value("${path}" exec)
  file(READ "${template}" text)
  string(REPLACE "@LUMORIA_EXEC@" "${exec}" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
