#pragma once
// What a file dialog is asked, and what it answers.
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace shell {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct FileDialogOptions {
  std::string title;
  std::vector<FileFilter> filters;
};

// What a file dialog answers: a local path or a URL.
using FilePick = std::variant<std::filesystem::path, std::string>;

}  // namespace shell
