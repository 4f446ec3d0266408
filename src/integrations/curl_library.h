// libcurl, opened the first time a request is made. Behind it sit the TLS, Kerberos, LDAP and SSH
// libraries; a start, or a watch that has nothing to send yet, maps none of them.
#pragma once

#include <curl/curl.h>

#include <string>

namespace talvex::http {

// The entry points the HTTP layer calls, resolved from the loaded library. The variadic ones take
// exactly the value type each option documents, as with libcurl itself.
struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_free) free;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_mime_init) mime_init;
  decltype(&::curl_mime_addpart) mime_addpart;
  decltype(&::curl_mime_name) mime_name;
  decltype(&::curl_mime_data) mime_data;
  decltype(&::curl_mime_data_cb) mime_data_cb;
  decltype(&::curl_mime_headers) mime_headers;
  decltype(&::curl_mime_free) mime_free;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_share_cleanup) share_cleanup;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_cleanup) url_cleanup;
};

// The library, loaded and initialised on the first call (thread-safe); null when it cannot be,
// and then `why` says so on every call. It stays loaded until the process ends.
const CurlLibrary* curl_library(std::string* why = nullptr);

}  // namespace talvex::http
