#pragma once

#include <functional>
#include <memory>
#include <tuple>
#include <utility>

namespace amberglade {

// A callable that calls `method` on `target` while the target lives and does nothing once it is
// gone, for hops and callbacks that must not keep their object alive:
//
//     queue_.async(whileAlive(weak_from_this(), &Connection::flush));
//     stream_->start(whileAlive(weak_from_this(), &Connection::handleStreamEvent));
//
// `bound` arguments are copied in and passed first, the call's own arguments after them. The
// callable runs on whichever thread calls it; the target's queue rules still apply to the method.
template <class Target, class Method, class... Bound>
auto whileAlive(std::weak_ptr<Target> target, Method method, Bound&&... bound) {
    return [target = std::move(target), method,
            bound = std::make_tuple(std::forward<Bound>(bound)...)](auto&&... arguments) mutable {
        const auto self = target.lock();
        if (!self) return;
        std::apply(
            [&](auto&... boundArguments) {
                std::invoke(method, *self, boundArguments..., std::forward<decltype(arguments)>(arguments)...);
            },
            bound);
    };
}

}  // namespace amberglade
