#pragma once

namespace amberglade {

// One visitor made of several lambdas, one per alternative of a variant:
//
//     std::visit(Overloaded{[](const Listening&) { ... }, [](const Failed&) { ... }}, event);
template <class... Cases>
struct Overloaded : Cases... {
    using Cases::operator()...;
};
template <class... Cases>
Overloaded(Cases...) -> Overloaded<Cases...>;

}  // namespace amberglade
