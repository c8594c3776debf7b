#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace amberglade::app {

// Callbacks to run when an observed value changes. An observation lasts as long as its token;
// dropping the token ends it. Used on one thread; a callback may drop tokens, its own too, so each
// call goes through a copy of the callback: keep state outside it, not in a mutable lambda.
class Observers {
public:
    using Callback = std::function<void()>;
    using Token = std::shared_ptr<void>;

    Observers() = default;
    Observers(const Observers&) = delete;
    Observers& operator=(const Observers&) = delete;

    [[nodiscard]] Token add(Callback callback);
    void notify();

private:
    // Shared with the tokens, which may outlive the registry.
    std::shared_ptr<std::map<std::uint64_t, Callback>> callbacks_ =
        std::make_shared<std::map<std::uint64_t, Callback>>();
    std::uint64_t next_ = 0;
};

}  // namespace amberglade::app
