// libmosquitto, opened the first time a broker is spoken to: a start without a farm source or an
// MQTT target maps none of it, nor the TLS libraries behind it.
#pragma once

#include <mosquitto.h>

#include <string>

namespace talvex::mqtt {

// The entry points the MQTT layer calls, resolved from the loaded library.
struct MosquittoLibrary {
  decltype(&::mosquitto_lib_init) lib_init;
  decltype(&::mosquitto_new) create;
  decltype(&::mosquitto_destroy) destroy;
  decltype(&::mosquitto_int_option) int_option;
  decltype(&::mosquitto_username_pw_set) username_pw_set;
  decltype(&::mosquitto_tls_set) tls_set;
  decltype(&::mosquitto_will_set) will_set;
  decltype(&::mosquitto_reconnect_delay_set) reconnect_delay_set;
  decltype(&::mosquitto_connect_async) connect_async;
  decltype(&::mosquitto_disconnect) disconnect;
  decltype(&::mosquitto_loop_start) loop_start;
  decltype(&::mosquitto_loop_stop) loop_stop;
  decltype(&::mosquitto_publish) publish;
  decltype(&::mosquitto_subscribe) subscribe;
  decltype(&::mosquitto_connect_callback_set) connect_callback_set;
  decltype(&::mosquitto_disconnect_callback_set) disconnect_callback_set;
  decltype(&::mosquitto_publish_callback_set) publish_callback_set;
  decltype(&::mosquitto_subscribe_callback_set) subscribe_callback_set;
  decltype(&::mosquitto_message_callback_set) message_callback_set;
  decltype(&::mosquitto_strerror) strerror;
  decltype(&::mosquitto_connack_string) connack_string;
};

// The library, loaded and initialised on the first call (thread-safe); null when it cannot be,
// and then `why` says so on every call. It stays loaded until the process ends.
const MosquittoLibrary* mosquitto_library(std::string* why = nullptr);

// Whether the library has been loaded by this process (tests of what a start maps).
bool mosquitto_loaded();

}  // namespace talvex::mqtt
