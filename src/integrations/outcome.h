// How one send ended, as delivery decides what to do next: done, step down to a lesser kind of
// message, or try the same content again later.
#pragma once

#include <string>

namespace talvex {

enum class Outcome {
  kDelivered,
  // The service will never take this content: a 4xx other than 408/425/429, a malformed address,
  // a missing file.
  kRefused,
  // Worth trying again: no connection, DNS failure, time-out, 408, 425, 429, 5xx, a certificate
  // that does not verify (for a while).
  kPassing,
};

struct SendResult {
  Outcome outcome = Outcome::kRefused;
  // The service's own wait before the next try, in seconds; 0 when it named none.
  double retry_after = 0;
  // Why it was not delivered; never holds the address.
  std::string error;
  // Passing because the server's certificate did not verify: for a while only.
  bool certificate = false;
  // What names the sent message to the service, for a client that can change it later; empty
  // when it cannot or did not learn it.
  std::string message = {};

  bool delivered() const { return outcome == Outcome::kDelivered; }
  static SendResult ok() {
    SendResult r;
    r.outcome = Outcome::kDelivered;
    return r;
  }
  static SendResult refused(std::string why) {
    SendResult r;
    r.error = std::move(why);
    return r;
  }
};

}  // namespace talvex
