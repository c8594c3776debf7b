/*
 * Turns a stored exception into text by rethrowing it and catching it by type.
 */
#include "pipeline/ErrorDescription.h"

namespace amberglade::session {

std::string describeError(const std::exception_ptr& error) {
    // Rethrowing a null pointer is undefined behaviour.
    if (!error) return "no reason given";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        return caught.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace amberglade::session
