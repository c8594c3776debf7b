#pragma once

#include "amberglade/away/AwayDialer.h"
#include "amberglade/away/Url.h"
#include "amberglade/core/Async.h"

#include <string>

namespace amberglade::away {

// One HTTP/1.1 exchange with the rendezvous service.
struct ServiceRequest {
    enum class Method { get, post };
    Method method = Method::get;
    Url url;  // http or https; an https URL's certificate must name its host
    std::string contentType;  // sent when not empty
    std::string body;
};

struct ServiceResponse {
    unsigned status = 0;
    std::string body;
};

// Sends `request` on a connection of its own (closed afterwards) and returns whatever status came.
// One deadline, `AwayDialer::requestDeadline` on the runtime's clock, covers resolving (through the
// options' lookup), connecting, TLS and the exchange. Throws DialError serviceUnreachable when any of
// them fails or times out, or when the body is longer than `AwayDialer::mostBodyBytes`. The work runs
// on a queue of its own; the caller resumes on its own executor.
Awaitable<ServiceResponse> sendToService(ServiceRequest request, AwayDialerOptions options);

}  // namespace amberglade::away
