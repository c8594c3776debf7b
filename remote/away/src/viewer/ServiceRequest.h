#pragma once

#include "amberglade/away/AwayDialerOptions.h"
#include "amberglade/away/DialError.h"
#include "amberglade/away/Url.h"
#include "amberglade/core/Async.h"

#include <cstddef>
#include <string>

namespace amberglade::away {

// One HTTP/1.1 exchange with the rendezvous service.
struct ServiceRequest {
    enum class Method { get, post };
    Method method = Method::get;
    Url url;                  // http or https; an https URL's certificate must name its host
    std::string contentType;  // sent when not empty
    std::string body;
};

struct ServiceResponse {
    unsigned status = 0;
    std::string body;
};

// How long one exchange may take, and how long a body may be.
struct ServiceLimits {
    Duration deadline{};
    std::size_t mostBodyBytes = 0;
};

// Sends `request` on a connection of its own (closed afterwards) and returns whatever status came.
// One deadline on the runtime's clock covers resolving (through the options' lookup), connecting, TLS
// and the exchange. Throws DialError serviceUnreachable when any of them fails or times out, or when
// the body is longer than the limit. The work runs on a queue of its own; the caller resumes on its
// own executor.
Awaitable<ServiceResponse> sendToService(ServiceRequest request, ServiceLimits limits, AwayDialerOptions options);

}  // namespace amberglade::away
