#pragma once
// libcurl, loaded by the first request rather than with the program: with the libraries
// it brings (its TLS, SSH, LDAP, Kerberos and RTMP stacks) it costs every start about 180
// page faults, 10-20 ms on the way to the window, for a client first used seconds later.
#include <curl/curl.h>
#include <openssl/ssl.h>

#include "shell/result.hpp"

namespace shell::http {

struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_pause) easy_pause;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  // From the OpenSSL 3 that libcurl speaks TLS with, when its libcrypto is this program's
  // own (else null): lets the client add certificates it has read to a connection.
  decltype(&::SSL_CTX_get_cert_store) ssl_ctx_get_cert_store;
};

// Loaded once per process and kept; the error says why it could not be.
Result<const CurlLibrary*> curl_library();

}  // namespace shell::http
