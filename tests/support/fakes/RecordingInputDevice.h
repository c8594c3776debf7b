#pragma once

#include "amberglade/desktop/InputDevice.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace amberglade::testing {

// Writes down what reaches the input device, one line per operation ("move 100,50", "left down",
// "wheel -1,0", "key 30 down", "type é"), and keeps every pointer move and key apart for tests
// that look at only those. Any thread.
class RecordingInputDevice final : public desktop::InputDevice {
public:
    explicit RecordingInputDevice(Duration doubleClickInterval = std::chrono::milliseconds(500))
        : doubleClickInterval_(doubleClickInterval) {}

    Duration doubleClickInterval() const override { return doubleClickInterval_; }
    void displaysChanged() override {}
    void movePointer(Point global) override;
    void button(MouseButton button, bool isDown) override;
    void wheel(std::int32_t vertical, std::int32_t horizontal) override;
    void key(std::uint16_t evdevCode, bool isDown) override;
    void type(std::u32string_view characters) override;

    // The lines written since the last `take`.
    std::vector<std::string> lines() const;
    // The lines written since the last `take`, which starts the next run of lines.
    std::vector<std::string> take();
    // Every pointer move and every key (evdev code, down) since the device was made.
    std::vector<Point> moves() const;
    std::vector<std::pair<std::uint16_t, bool>> keys() const;

private:
    void write(std::string line);

    const Duration doubleClickInterval_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<Point> moves_;
    std::vector<std::pair<std::uint16_t, bool>> keys_;
};

}  // namespace amberglade::testing
