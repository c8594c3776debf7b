#pragma once

#include <cstdint>
#include <exception>

namespace amberglade {

// The one failure of the H.264, HEVC and format helpers.
struct H264Error : std::exception {
    enum class Kind { status, missingParameterSets };

    Kind kind;
    // The container's status code (see VideoStatus); 0 for `missingParameterSets`.
    std::int32_t code;

    static H264Error status(std::int32_t code) { return H264Error(Kind::status, code); }
    static H264Error missingParameterSets() { return H264Error(Kind::missingParameterSets, 0); }

    const char* what() const noexcept override;
    friend bool operator==(const H264Error& a, const H264Error& b) { return a.kind == b.kind && a.code == b.code; }

private:
    H264Error(Kind failure, std::int32_t libraryCode) : kind(failure), code(libraryCode) {}
};

}  // namespace amberglade
