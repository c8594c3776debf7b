#include "amberglade/app/Observers.h"

#include <vector>

namespace amberglade::app {

Observers::Token Observers::add(Callback callback) {
    const auto key = next_++;
    callbacks_->emplace(key, std::move(callback));
    std::weak_ptr<std::map<std::uint64_t, Callback>> callbacks = callbacks_;
    return std::shared_ptr<void>(nullptr, [callbacks, key](void*) {
        if (const auto live = callbacks.lock()) live->erase(key);
    });
}

void Observers::notify() {
    // A callback may end observations, its own included: call from a copy of the keys and skip
    // the ones gone meanwhile.
    std::vector<std::uint64_t> keys;
    for (const auto& [key, callback] : *callbacks_) keys.push_back(key);
    for (const auto key : keys) {
        const auto found = callbacks_->find(key);
        if (found == callbacks_->end()) continue;
        const auto callback = found->second;
        callback();
    }
}

}  // namespace amberglade::app
