/*
 * Shared helpers for the identity tests: whole-file reading and writing, running shell commands,
 * converting between bytes and hex, and making chosen keychain steps fail. File and pipe helpers
 * throw when they cannot do their work, so a broken setup stops a test instead of passing for a
 * result.
 */
#pragma once

#include "ScopedEnvironment.h"
#include "TemporaryFolder.h"
#include "amberglade/core/Bytes.h"
#include "amberglade/identity/Keychain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

namespace amberglade::testing {

inline void writeFile(const std::filesystem::path& path, ByteView bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline void writeFile(const std::filesystem::path& path, const std::string& text) { writeFile(path, bytesOf(text)); }

// A file that cannot be opened throws rather than reading as empty, so a missing file is not
// mistaken for one without content.
inline Bytes readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The exit code is -1 when the command did not exit normally, for instance when a signal ended it.
struct CommandResult {
    int exitCode;
    std::string output;
};

// Runs a shell command and collects what it writes to standard output.
inline CommandResult run(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("popen failed");
    std::string output;
    char buffer[4096];
    while (const std::size_t count = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, count);
    const int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// Gives exactly two lower-case digits per byte, high half first, so byte n starts at digit 2n.
// Tests rely on this when they cut or search the text.
inline std::string hex(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto byte : bytes) {
        out += digits[byte >> 4];
        out += digits[byte & 0x0F];
    }
    return out;
}

// Takes the digits in pairs: "0180" gives 01 80. An odd last digit is dropped, and empty text
// gives no bytes.
inline Bytes fromHex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

inline Bytes concat(std::initializer_list<ByteView> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Fails one keychain step with an errno while armed; shared between a test and its keychain.
class FaultSwitch {
public:
    void arm(identity::Keychain::Step step, int error) {
        // The step is set before the error, so a hook called in between from the disarmed state
        // still sees error 0 and lets the step pass.
        step_ = step;
        error_ = error;
    }
    void disarm() { error_ = 0; }

    // The hook refers to this object and reads its current state on each call, so arming works
    // after the keychain is built. The switch must outlive any keychain that holds the hook.
    identity::Keychain::FaultHook hook() {
        return [this](identity::Keychain::Step step) { return step == step_.load() ? error_.load() : 0; };
    }

private:
    std::atomic<identity::Keychain::Step> step_{identity::Keychain::Step::openFolder};
    // Zero means disarmed, which is why the initial step above has no effect.
    std::atomic<int> error_{0};
};

}  // namespace amberglade::testing
