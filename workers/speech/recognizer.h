#pragma once
// The worker's speech recognition: pocketsphinx with the English model packed in one archive.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace speech_worker {

struct Segment {
    std::string text;
    double start = 0.0;  // seconds from the start of the audio
    double end = 0.0;
};

struct Recognition {
    std::vector<Segment> segments;
    bool aborted = false;  // a finalize notice ended the decode early
};

class Recognizer {
public:
    // Unpacks the archive into a private temporary folder, loads it, and removes the folder.
    // Fails with a message for the log.
    static std::unique_ptr<Recognizer> load(const std::filesystem::path& archive, std::string& error);
    ~Recognizer();

    // 16 kHz mono samples. One decode at a time; `stop`, when given, is asked before each block.
    Recognition recognize(const std::vector<std::int16_t>& samples, const std::function<bool()>& stop);

private:
    Recognizer() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace speech_worker
