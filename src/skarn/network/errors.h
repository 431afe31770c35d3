// Failures of the HTTP client itself: the transport could not deliver a
// response. They are not installer errors: callers that fetch pages turn them
// into skip messages, the others let them pass on.
#pragma once

#include <string>

#include "skarn/utils/exceptions.h"

namespace skarn::network {

class RequestException : public skarn::Exception {
 public:
  using skarn::Exception::Exception;
  const char* type_name() const override { return "RequestException"; }
};

#define SKARN_REQUEST_ERROR(Name, Base)                      \
  class Name : public Base {                                 \
   public:                                                   \
    using Base::Base;                                        \
    const char* type_name() const override { return #Name; } \
  }

// The connection could not be made or broke before the answer was complete.
SKARN_REQUEST_ERROR(ConnectionError, RequestException);
SKARN_REQUEST_ERROR(ProxyError, ConnectionError);
SKARN_REQUEST_ERROR(SSLError, ConnectionError);
SKARN_REQUEST_ERROR(ConnectTimeout, ConnectionError);
// No byte arrived within the timeout while an answer was awaited or read.
SKARN_REQUEST_ERROR(ReadTimeout, RequestException);
// A status that forces a retry was still answered after the last retry.
SKARN_REQUEST_ERROR(RetryError, RequestException);
SKARN_REQUEST_ERROR(TooManyRedirects, RequestException);
// No adapter serves the URL's scheme, or a redirect leads to one we refuse.
SKARN_REQUEST_ERROR(InvalidSchema, RequestException);
SKARN_REQUEST_ERROR(InvalidURL, RequestException);
// An error status (4xx or 5xx) found by `check_http_status`.
SKARN_REQUEST_ERROR(HTTPError, RequestException);

#undef SKARN_REQUEST_ERROR

}  // namespace skarn::network
