#pragma once

#include <exception>

namespace amberglade {

// What the video encoder throws: one type, the case telling what went wrong.
struct VideoEncoderError : std::exception {
    enum class Code {
        codecNotFound,        // this computer has no encoder for the codec
        sizeNotSupported,     // the codec cannot encode pictures of the size asked for
        profileNotSupported,  // the codec library does not offer the profile
        settingNotSupported,  // the codec took the profile but not a setting, or a running encoder a change
        wrongFrameSize,       // a frame that does not stand for a picture of the encoder's size
        codecFailed,          // the codec library failed, or gave output that cannot be sent
        stopped,              // the encoder has ended
    };

    Code code;

    explicit VideoEncoderError(Code failure) : code(failure) {}
    const char* what() const noexcept override;
    friend bool operator==(const VideoEncoderError& a, const VideoEncoderError& b) { return a.code == b.code; }
};

}  // namespace amberglade
