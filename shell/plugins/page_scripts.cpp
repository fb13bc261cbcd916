/*
 * Finds a compiled-in page script by exact file name with a linear scan of the embedded table,
 * giving empty when none matches.
 */
#include "page_scripts.hpp"

#include "embedded_file.hpp"

extern const shell_embedded::File shell_page_scripts[];
extern const std::size_t shell_page_scripts_count;

namespace shell {

std::string_view plugin_page_script(std::string_view file_name) {
  for (std::size_t i = 0; i < shell_page_scripts_count; ++i)
    if (shell_page_scripts[i].name == file_name) return shell_page_scripts[i].text();
  return {};
}

}  // namespace shell
