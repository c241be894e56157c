// The sound server over libpulse's threaded main loop. Every request locks the loop, starts an
// operation and waits for its callback to signal; the callbacks run on the loop's own thread with
// the lock held, which is also what makes closing a record stream wait for its callbacks.
#include "platform/audio.h"

#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string_view>
#include <utility>

namespace platform::audio {

namespace {

AudioError pulse_fault(AudioFault fault, std::string message) { return AudioError{fault, std::move(message)}; }

class PulseGuard {
public:
    explicit PulseGuard(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~PulseGuard() { pa_threaded_mainloop_unlock(loop_); }
    PulseGuard(const PulseGuard&) = delete;
    PulseGuard& operator=(const PulseGuard&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

// The loop and its one connection, shared by the system and the streams it opened.
struct PulseCore {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;

    ~PulseCore() {
        if (loop) pa_threaded_mainloop_stop(loop);
        if (context) {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        if (loop) pa_threaded_mainloop_free(loop);
    }

    void signal() { pa_threaded_mainloop_signal(loop, 0); }

    bool connected() const { return context && pa_context_get_state(context) == PA_CONTEXT_READY; }

    AudioError last_error(const char* what) const {
        const int code = context ? pa_context_errno(context) : PA_ERR_CONNECTIONTERMINATED;
        AudioFault fault = AudioFault::failed;
        if (code == PA_ERR_NOENTITY) fault = AudioFault::no_such_device;
        if (!connected() || code == PA_ERR_CONNECTIONTERMINATED || code == PA_ERR_CONNECTIONREFUSED)
            fault = AudioFault::unavailable;
        return pulse_fault(fault, std::string(what) + ": " + pa_strerror(code) + ".");
    }

    // With the lock held: waits until the operation ends. False when it could not start or the
    // connection broke meanwhile.
    bool finish(pa_operation* operation) {
        if (!operation) return false;
        while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
        const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
        pa_operation_unref(operation);
        return done;
    }
};

void pulse_on_context_state(pa_context*, void* core) { static_cast<PulseCore*>(core)->signal(); }

std::string pulse_property(const pa_proplist* properties, const char* key) {
    const char* value = properties ? pa_proplist_gets(properties, key) : nullptr;
    return value ? value : "";
}

// Asks the little-endian form of what the source gives; the server converts the rest.
AudioResult<SampleFormat> pulse_format(pa_sample_format_t format) {
    switch (format) {
        case PA_SAMPLE_U8: return SampleFormat::u8;
        case PA_SAMPLE_S16LE:
        case PA_SAMPLE_S16BE:
        case PA_SAMPLE_ALAW:
        case PA_SAMPLE_ULAW: return SampleFormat::s16;
        case PA_SAMPLE_S32LE:
        case PA_SAMPLE_S32BE: return SampleFormat::s32;
        case PA_SAMPLE_FLOAT32LE:
        case PA_SAMPLE_FLOAT32BE: return SampleFormat::float32;
        case PA_SAMPLE_S24LE:
        case PA_SAMPLE_S24BE:
        case PA_SAMPLE_S24_32LE:
        case PA_SAMPLE_S24_32BE: return base::fail(pulse_fault(AudioFault::unsupported_format, unsupported_format_message));
        default: return base::fail(pulse_fault(AudioFault::unsupported_format, unsupported_format_message));
    }
}

pa_sample_format_t pulse_sample_format(SampleFormat format) {
    switch (format) {
        case SampleFormat::u8: return PA_SAMPLE_U8;
        case SampleFormat::s16: return PA_SAMPLE_S16LE;
        case SampleFormat::s32: return PA_SAMPLE_S32LE;
        case SampleFormat::float32: return PA_SAMPLE_FLOAT32LE;
    }
    return PA_SAMPLE_S16LE;
}

struct SourceQuery {
    PulseCore* core = nullptr;
    bool failed = false;
    bool found = false;
    std::vector<Source> sources;
    pa_sample_spec config{};
};

void pulse_on_source(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* query = static_cast<SourceQuery*>(data);
    if (eol < 0) query->failed = true;
    if (info) {
        query->found = true;
        query->config = info->sample_spec;
        const std::string description = pulse_property(info->proplist, PA_PROP_DEVICE_DESCRIPTION);
        // Monitors of outputs are not microphones; a source without a description cannot be chosen.
        if (info->monitor_of_sink == PA_INVALID_INDEX && !description.empty())
            query->sources.push_back(Source{info->name, description});
    }
    if (eol) query->core->signal();
}

struct ServerQuery {
    PulseCore* core = nullptr;
    std::string default_source;
};

void pulse_on_server(pa_context*, const pa_server_info* info, void* data) {
    auto* query = static_cast<ServerQuery*>(data);
    if (info && info->default_source_name) query->default_source = info->default_source_name;
    query->core->signal();
}

struct SinkInputEntry {
    std::uint32_t index = 0;
    std::string key;
    pa_cvolume volume{};
};

struct SinkInputQuery {
    PulseCore* core = nullptr;
    bool failed = false;
    std::vector<SinkInputEntry> entries;
};

void pulse_on_sink_input(pa_context*, const pa_sink_input_info* info, int eol, void* data) {
    auto* query = static_cast<SinkInputQuery*>(data);
    if (eol < 0) query->failed = true;
    if (info && info->client != PA_INVALID_INDEX && info->has_volume) {
        const std::string pid = pulse_property(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
        // This program's own streams (its cues) are never lowered.
        if (pid != std::to_string(::getpid())) {
            const std::string binary = pulse_property(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
            query->entries.push_back(
                SinkInputEntry{info->index, std::to_string(info->index) + ":" + binary + ":" + pid, info->volume});
        }
    }
    if (eol) query->core->signal();
}

void pulse_on_success(pa_context*, int, void* core) { static_cast<PulseCore*>(core)->signal(); }

float pulse_loudest(const pa_cvolume& volume) {
    double loudest = 0;
    for (unsigned i = 0; i < volume.channels; ++i) loudest = std::max(loudest, pa_sw_volume_to_linear(volume.values[i]));
    return static_cast<float>(loudest);
}

class PulseRecordStream final : public RecordStream {
public:
    PulseRecordStream(std::shared_ptr<PulseCore> core, std::size_t frame_bytes, RecordCallbacks callbacks)
        : core_(std::move(core)), frames_(frame_bytes), callbacks_(std::move(callbacks)) {}

    ~PulseRecordStream() override { close(); }

    // With the lock held.
    AudioResult<void> open(const std::string& source, const StreamConfig& config) {
        const pa_sample_spec sample{pulse_sample_format(config.format), config.rate, static_cast<std::uint8_t>(config.channels)};
        if (!pa_sample_spec_valid(&sample))
            return base::fail(pulse_fault(AudioFault::failed, "The capture format is not valid."));
        stream_ = pa_stream_new(core_->context, "Dictation", &sample, nullptr);
        if (!stream_) return base::fail(core_->last_error("Cannot create the capture stream"));
        pa_stream_set_state_callback(stream_, &PulseRecordStream::on_state, this);
        pa_stream_set_read_callback(stream_, &PulseRecordStream::on_read, this);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20 * PA_USEC_PER_MSEC, &sample));
        // Without DONT_MOVE the server would quietly carry on from another microphone.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0)
            return base::fail(core_->last_error("Cannot open the capture stream"));
        for (;;) {
            const pa_stream_state_t state = pa_stream_get_state(stream_);
            if (state == PA_STREAM_READY) break;
            if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)
                return base::fail(core_->last_error("Cannot open the capture stream"));
            pa_threaded_mainloop_wait(core_->loop);
        }
        ready_ = true;
        return {};
    }

    void close() override {
        if (!core_) return;
        PulseGuard guard(core_->loop);
        release();
    }

    // With the lock held: no callback can be running now, and none will run after this.
    void release() {
        if (!stream_) return;
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        if (pa_stream_get_state(stream_) == PA_STREAM_READY || pa_stream_get_state(stream_) == PA_STREAM_CREATING)
            pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }

private:
    static void on_state(pa_stream* stream, void* data) {
        auto* self = static_cast<PulseRecordStream*>(data);
        self->core_->signal();
        const pa_stream_state_t state = pa_stream_get_state(stream);
        if (self->ready_ && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)) self->fail();
    }

    static void on_read(pa_stream* stream, std::size_t, void* data) {
        auto* self = static_cast<PulseRecordStream*>(data);
        while (!self->failed_ && pa_stream_readable_size(stream) > 0) {
            const void* bytes = nullptr;
            std::size_t length = 0;
            if (pa_stream_peek(stream, &bytes, &length) < 0) {
                self->fail();
                return;
            }
            if (length == 0) break;
            self->deliver(static_cast<const std::byte*>(bytes), length);
            pa_stream_drop(stream);
        }
    }

    void deliver(const std::byte* bytes, std::size_t length) {
        const auto block = frames_.add(bytes, length);
        if (!block.empty() && callbacks_.block) callbacks_.block(block);
    }

    void fail() {
        if (failed_) return;
        failed_ = true;
        if (callbacks_.error) callbacks_.error();
    }

    std::shared_ptr<PulseCore> core_;
    FrameCarry frames_;
    RecordCallbacks callbacks_;
    pa_stream* stream_ = nullptr;
    bool ready_ = false;
    bool failed_ = false;
};

class PulseAudioSystem final : public AudioSystem {
public:
    explicit PulseAudioSystem(std::shared_ptr<PulseCore> core) : core_(std::move(core)) {}

    AudioResult<std::vector<Source>> sources() override {
        PulseGuard guard(core_->loop);
        SourceQuery query{core_.get()};
        if (!core_->finish(pa_context_get_source_info_list(core_->context, &pulse_on_source, &query)) || query.failed)
            return base::fail(core_->last_error("Cannot list the microphones"));
        return std::move(query.sources);
    }

    AudioResult<std::optional<Source>> default_source() override {
        PulseGuard guard(core_->loop);
        ServerQuery server{core_.get()};
        if (!core_->finish(pa_context_get_server_info(core_->context, &pulse_on_server, &server)))
            return base::fail(core_->last_error("Cannot read the default microphone"));
        if (server.default_source.empty()) return std::optional<Source>{};
        SourceQuery query{core_.get()};
        if (!core_->finish(pa_context_get_source_info_by_name(core_->context, server.default_source.c_str(),
                                                              &pulse_on_source, &query))) {
            if (!core_->connected()) return base::fail(core_->last_error("Cannot read the default microphone"));
            return std::optional<Source>{};  // gone meanwhile
        }
        if (query.sources.empty()) return std::optional<Source>{};
        return std::optional<Source>{query.sources.front()};
    }

    AudioResult<StreamConfig> source_config(const std::string& name) override {
        PulseGuard guard(core_->loop);
        SourceQuery query{core_.get()};
        const bool done =
            core_->finish(pa_context_get_source_info_by_name(core_->context, name.c_str(), &pulse_on_source, &query));
        if (!done || !query.found) {
            if (core_->connected()) return base::fail(pulse_fault(AudioFault::no_such_device, "The microphone is gone."));
            return base::fail(core_->last_error("Cannot read the microphone"));
        }
        auto format = pulse_format(query.config.format);
        if (!format) return base::fail(format.error());
        return StreamConfig{query.config.rate, query.config.channels, *format};
    }

    AudioResult<std::unique_ptr<RecordStream>> record(const std::string& name, const StreamConfig& config,
                                                      RecordCallbacks callbacks) override {
        if (config.channels == 0) return base::fail(pulse_fault(AudioFault::failed, "The capture format is not valid."));
        auto stream = std::make_unique<PulseRecordStream>(core_, config.frame_bytes(), std::move(callbacks));
        PulseGuard guard(core_->loop);
        if (auto opened = stream->open(name, config); !opened) {
            stream->release();
            return base::fail(opened.error());
        }
        return std::unique_ptr<RecordStream>(std::move(stream));
    }

    AudioResult<std::vector<SinkInput>> sink_inputs() override {
        PulseGuard guard(core_->loop);
        auto entries = list_sink_inputs();
        if (!entries) return base::fail(entries.error());
        std::vector<SinkInput> inputs;
        for (const auto& entry : *entries) inputs.push_back(SinkInput{entry.key, pulse_loudest(entry.volume)});
        return inputs;
    }

    AudioResult<float> sink_input_volume(const std::string& key) override {
        PulseGuard guard(core_->loop);
        auto entry = find_sink_input(key);
        if (!entry) return base::fail(entry.error());
        return pulse_loudest(entry->volume);
    }

    AudioResult<void> set_sink_input_volume(const std::string& key, float volume) override {
        PulseGuard guard(core_->loop);
        auto entry = find_sink_input(key);
        if (!entry) return base::fail(entry.error());
        const double target = std::clamp(static_cast<double>(volume), 0.0, 1.0);
        const double loudest = pulse_loudest(entry->volume);
        pa_cvolume scaled = entry->volume;
        for (unsigned i = 0; i < scaled.channels; ++i) {
            const double channel = loudest > 0 ? pa_sw_volume_to_linear(scaled.values[i]) * target / loudest : target;
            scaled.values[i] = pa_sw_volume_from_linear(channel);
        }
        if (!core_->finish(pa_context_set_sink_input_volume(core_->context, entry->index, &scaled, &pulse_on_success,
                                                            core_.get())))
            return base::fail(core_->last_error("Cannot change the volume"));
        return {};
    }

    AudioResult<void> play_tone(double frequency_hz, int duration_ms) override {
        constexpr std::uint32_t rate = 48000;
        const std::size_t frames = static_cast<std::size_t>(rate) * static_cast<std::size_t>(std::max(duration_ms, 0)) / 1000;
        std::vector<float> samples(frames);
        for (std::size_t i = 0; i < frames; ++i)
            samples[i] = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * frequency_hz * static_cast<double>(i) / rate));

        PulseGuard guard(core_->loop);
        const pa_sample_spec config{PA_SAMPLE_FLOAT32LE, rate, 1};
        pa_stream* stream = pa_stream_new(core_->context, "Cue", &config, nullptr);
        if (!stream) return base::fail(core_->last_error("Cannot play the tone"));
        struct Closer {
            pa_stream* stream;
            ~Closer() {
                pa_stream_set_state_callback(stream, nullptr, nullptr);
                pa_stream_disconnect(stream);
                pa_stream_unref(stream);
            }
        } closer{stream};
        pa_stream_set_state_callback(stream, [](pa_stream*, void* core) { static_cast<PulseCore*>(core)->signal(); },
                                     core_.get());
        // A short buffer: the cue sounds at once and the call returns soon after it has been played.
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(20 * PA_USEC_PER_MSEC, &config));
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        if (pa_stream_connect_playback(stream, nullptr, &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) < 0)
            return base::fail(core_->last_error("Cannot play the tone"));
        for (;;) {
            const pa_stream_state_t state = pa_stream_get_state(stream);
            if (state == PA_STREAM_READY) break;
            if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)
                return base::fail(core_->last_error("Cannot play the tone"));
            pa_threaded_mainloop_wait(core_->loop);
        }
        if (!samples.empty() &&
            pa_stream_write(stream, samples.data(), samples.size() * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE) < 0)
            return base::fail(core_->last_error("Cannot play the tone"));
        // Draining starts playback even below the prebuffer and ends when the tone has been played.
        auto on_drained = [](pa_stream*, int, void* core) { static_cast<PulseCore*>(core)->signal(); };
        if (!core_->finish(pa_stream_drain(stream, on_drained, core_.get())))
            return base::fail(core_->last_error("Cannot play the tone"));
        return {};
    }

private:
    // With the lock held.
    AudioResult<std::vector<SinkInputEntry>> list_sink_inputs() {
        SinkInputQuery query{core_.get()};
        if (!core_->finish(pa_context_get_sink_input_info_list(core_->context, &pulse_on_sink_input, &query)) ||
            query.failed)
            return base::fail(core_->last_error("Cannot list the playing programs"));
        return std::move(query.entries);
    }

    // With the lock held: the entry whose index, binary and process all still match the key.
    AudioResult<SinkInputEntry> find_sink_input(const std::string& key) {
        auto entries = list_sink_inputs();
        if (!entries) return base::fail(entries.error());
        for (auto& entry : *entries)
            if (entry.key == key) return std::move(entry);
        return base::fail(pulse_fault(AudioFault::no_such_device, "The program's sound stream is gone."));
    }

    std::shared_ptr<PulseCore> core_;
};

}  // namespace

AudioResult<std::unique_ptr<AudioSystem>> connect_pulse(const std::string& client_name) {
    auto core = std::make_shared<PulseCore>();
    core->loop = pa_threaded_mainloop_new();
    if (!core->loop) return base::fail(pulse_fault(AudioFault::unavailable, "Cannot start the sound library."));
    core->context = pa_context_new(pa_threaded_mainloop_get_api(core->loop), client_name.c_str());
    if (!core->context) return base::fail(pulse_fault(AudioFault::unavailable, "Cannot start the sound library."));
    pa_context_set_state_callback(core->context, &pulse_on_context_state, core.get());
    if (pa_context_connect(core->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return base::fail(core->last_error("Cannot reach the sound server"));
    if (pa_threaded_mainloop_start(core->loop) < 0)
        return base::fail(pulse_fault(AudioFault::unavailable, "Cannot start the sound library."));
    {
        PulseGuard guard(core->loop);
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(core->context);
            if (state == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(state)) return base::fail(core->last_error("Cannot reach the sound server"));
            pa_threaded_mainloop_wait(core->loop);
        }
    }
    return std::unique_ptr<AudioSystem>(std::make_unique<PulseAudioSystem>(std::move(core)));
}

}  // namespace platform::audio
