#pragma once

#include <exception>

namespace amberglade {

// Thrown when the sound codec cannot be set up: a format, converter or buffer cannot be made,
// or a configuration names a codec other than Opus.
struct AudioCodecError : std::exception {
    enum class Kind { unsupported };

    explicit AudioCodecError(Kind failure) : kind(failure) {}
    const char* what() const noexcept override;

    Kind kind;
};

}  // namespace amberglade
