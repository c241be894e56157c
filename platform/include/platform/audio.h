#pragma once
// The sound server as the recorder and the ducking threads see it: capture sources named by their
// description (monitors of outputs are never sources here), record streams whose callbacks run on
// the audio library's own thread, other programs' playback streams with their volume, and a short
// tone. Every call is synchronous and may wait on the server: call it from a thread of its own,
// never from the GTK main loop or an Asio executor.
#include "base/result.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform::audio {

// Sample formats a record stream delivers, all little-endian.
enum class SampleFormat { u8, s16, s32, float32 };

std::size_t bytes_per_sample(SampleFormat format);

// A stream's configuration: the source's own rate, channel count and sample format.
struct StreamConfig {
    std::uint32_t rate = 0;      // frames per second
    std::uint16_t channels = 0;
    SampleFormat format = SampleFormat::s16;

    std::size_t frame_bytes() const { return bytes_per_sample(format) * channels; }
    bool operator==(const StreamConfig&) const = default;
};

struct Source {
    std::string name;         // the server's own name, used to open it
    std::string description;  // what the user sees and chooses by
    bool operator==(const Source&) const = default;
};

enum class AudioFault {
    unavailable,         // no sound server answered, or the connection broke
    no_such_device,      // the source or the playback stream is gone
    unsupported_format,  // a 24-bit source
    failed,              // the server refused the request
};

struct AudioError {
    AudioFault fault = AudioFault::failed;
    std::string message;  // one sentence
};

template <class T>
using AudioResult = base::Expected<T, AudioError>;

// What a source of 24-bit samples is refused with.
inline constexpr const char* unsupported_format_message = "The microphone's default sample format is unsupported.";

// Both run on the audio library's thread, never at the same time. A block holds whole frames of
// the stream's configuration (a hole in the server's data arrives as silence). After `error` no block follows.
struct RecordCallbacks {
    std::function<void(std::span<const std::byte>)> block;
    std::function<void()> error;
};

class RecordStream {
public:
    virtual ~RecordStream() = default;
    // Stops the stream; when it returns no callback runs or will run. Never call it from a callback.
    virtual void close() = 0;
};

// Another program's playback stream. Indexes are reused by the server, so the key names the
// program too: "<index>:<binary>:<pid>".
struct SinkInput {
    std::string key;
    float volume = 0;  // its loudest channel, linear 0…1
};

class AudioSystem {
public:
    virtual ~AudioSystem() = default;

    // Capture sources in the server's order, monitors left out.
    virtual AudioResult<std::vector<Source>> sources() = 0;
    // The default source; nothing when there is none or it is a monitor.
    virtual AudioResult<std::optional<Source>> default_source() = 0;
    // The source's own rate, channels and format; a 24-bit source is refused.
    virtual AudioResult<StreamConfig> source_config(const std::string& name) = 0;
    // Records from the source in `config`, in blocks of about 20 ms. The stream never moves to
    // another source: when this one vanishes, `error` is called.
    virtual AudioResult<std::unique_ptr<RecordStream>> record(const std::string& name, const StreamConfig& config,
                                                              RecordCallbacks callbacks) = 0;

    // Playback streams of every other program (never this process's own).
    virtual AudioResult<std::vector<SinkInput>> sink_inputs() = 0;
    virtual AudioResult<float> sink_input_volume(const std::string& key) = 0;
    // Scales every channel so that the loudest one becomes `volume`.
    virtual AudioResult<void> set_sink_input_volume(const std::string& key, float volume) = 0;

    // A sine tone on the default output; returns when it has been played.
    virtual AudioResult<void> play_tone(double frequency_hz, int duration_ms) = 0;
};

// The cue tones: capture started and capture stopped.
inline constexpr double cue_start_hz = 880;
inline constexpr double cue_stop_hz = 660;
inline constexpr int cue_duration_ms = 45;

// Connects to the PulseAudio server of the session (PULSE_SERVER when set), without starting one.
// Once the connection breaks every call answers `unavailable` and open streams get their error:
// connect again.
// Defined in the PulseAudio library target.
AudioResult<std::unique_ptr<AudioSystem>> connect_pulse(const std::string& client_name);

// A fresh connection to the sound server.
using Connector = std::function<AudioResult<std::shared_ptr<AudioSystem>>()>;
// A sound server that connects on first use and again after a call found the connection gone, so
// that a server started after the program, or restarted, is picked up; a call that finds an older
// connection gone is tried once more on a fresh one. A stream keeps the connection it was opened on.
std::shared_ptr<AudioSystem> reconnecting(Connector connect);

// Samples of a block as signed 16-bit: u8 (s−128)×256, s32 its upper 16 bits, float32 s×32768
// limited to the 16-bit range and truncated toward zero, NaN 0. A trailing partial sample is ignored.
std::vector<std::int16_t> to_s16(SampleFormat format, std::span<const std::byte> block);

// Turns the server's fragments into blocks of whole frames: a fragment without data (a hole) is
// that many bytes of silence, and a partial frame at a fragment's end waits for the next one.
class FrameCarry {
public:
    explicit FrameCarry(std::size_t frame_bytes) : frame_bytes_(frame_bytes ? frame_bytes : 1) {}
    // The whole frames now complete, possibly none; valid until the next call.
    std::span<const std::byte> add(const std::byte* bytes, std::size_t length);

private:
    std::size_t frame_bytes_;
    std::size_t delivered_ = 0;
    std::vector<std::byte> pending_;
};

}  // namespace platform::audio
