#pragma once
// The name under which a backend's web-process side puts the native call function on each
// window of a shell page, until the bridge script takes it. Nothing but the name: the
// web-process extension, which links none of the core, reads it too.

namespace shell {

inline constexpr char kNativeCallName[] = "__lumoria_shell_ipc__";

}  // namespace shell
