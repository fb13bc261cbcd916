#include "curl_library.hpp"

#include <dlfcn.h>

#include <string>
#include <string_view>
#include <type_traits>

namespace shell::http {

namespace {

// The name of libcurl's ABI (the soname the headers were written for).
constexpr const char* kSoname = "libcurl.so.4";

Result<CurlLibrary> load() {
  void* handle = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return fail(std::string("cannot load ") + kSoname + ": " + (why ? why : "unknown error"));
  }
  CurlLibrary lib{};
  std::string missing;
  auto take = [&](auto& fn, const char* name) {
    void* sym = ::dlsym(handle, name);
    if (!sym && missing.empty()) missing = name;
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(sym);
  };
  auto take_optional = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(handle, name));
  };
  take(lib.global_init, "curl_global_init");
  take(lib.easy_init, "curl_easy_init");
  take(lib.easy_setopt, "curl_easy_setopt");
  take(lib.easy_getinfo, "curl_easy_getinfo");
  take(lib.easy_pause, "curl_easy_pause");
  take(lib.easy_cleanup, "curl_easy_cleanup");
  take(lib.slist_append, "curl_slist_append");
  take(lib.slist_free_all, "curl_slist_free_all");
  take(lib.multi_init, "curl_multi_init");
  take(lib.multi_add_handle, "curl_multi_add_handle");
  take(lib.multi_remove_handle, "curl_multi_remove_handle");
  take(lib.multi_perform, "curl_multi_perform");
  take(lib.multi_info_read, "curl_multi_info_read");
  take(lib.multi_poll, "curl_multi_poll");
  take(lib.multi_wakeup, "curl_multi_wakeup");
  take(lib.multi_cleanup, "curl_multi_cleanup");
  if (!missing.empty()) {
    ::dlclose(handle);
    return fail(std::string(kSoname) + " has no " + missing);
  }
  // The OpenSSL 3 that libcurl brought in, looked up through libcurl itself; used only
  // when its libcrypto is the one this program makes certificates with.
  auto* info = reinterpret_cast<decltype(&::curl_version_info)>(::dlsym(handle, "curl_version_info"));
  const curl_version_info_data* version = info ? info(CURLVERSION_NOW) : nullptr;
  void* ours = ::dlsym(RTLD_DEFAULT, "X509_STORE_add_cert");
  if (version && version->ssl_version && std::string_view(version->ssl_version).starts_with("OpenSSL/3.") && ours &&
      ::dlsym(handle, "X509_STORE_add_cert") == ours)
    take_optional(lib.ssl_ctx_get_cert_store, "SSL_CTX_get_cert_store");
  // The handle stays open for the life of the process.
  return lib;
}

}  // namespace

Result<const CurlLibrary*> curl_library() {
  static const Result<CurlLibrary> loaded = load();
  if (!loaded) return fail(loaded.error());
  return &*loaded;
}

}  // namespace shell::http
