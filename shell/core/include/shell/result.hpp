#pragma once
// Every fallible operation of the shell and the client answers its value or an error text.
#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace shell {

template <class T>
using Result = tl::expected<T, std::string>;
using Status = Result<void>;

inline tl::unexpected<std::string> fail(std::string text) { return tl::unexpected<std::string>(std::move(text)); }
inline Status ok() { return {}; }

}  // namespace shell
