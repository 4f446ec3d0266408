// What the libraries opened on first use (libcurl, libmosquitto) share: their entry points looked
// up one by one, and the outcome of the one load a process makes.
#pragma once

#include <dlfcn.h>

#include <string>

namespace talvex {

// `Api`: a struct of function pointers, filled by resolve().
template <typename Api>
struct LoadedLibrary {
  Api api{};
  bool ok = false;
  std::string why;
};

// Points `into` at `symbol` of the opened library; false when it has none.
template <typename F>
bool resolve(void* handle, const char* symbol, F& into) {
  into = reinterpret_cast<F>(dlsym(handle, symbol));
  return into != nullptr;
}

}  // namespace talvex
