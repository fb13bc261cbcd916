// Runs the client's run routine on the fake backend and reports any window it makes.
#include <cstdio>

#include "lib/desktop.hpp"
#include "shell/fake.hpp"

int main(int argc, char** argv) {
  auto backend = std::make_shared<shell::fake::FakeBackend>();
  backend->on_create_window = [](shell::WindowBuilder&) -> shell::Result<std::shared_ptr<shell::Window>> {
    std::fputs("window created\n", stderr);
    return std::shared_ptr<shell::Window>{};
  };
  std::weak_ptr<shell::fake::FakeBackend> weak = backend;
  backend->post([weak] {
    if (auto b = weak.lock()) b->quit(0);
  });
  return lumoria::run(backend, std::vector<std::string>(argv, argv + argc));
}
