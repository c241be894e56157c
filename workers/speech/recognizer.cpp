#include "recognizer.h"

#include <pocketsphinx.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <system_error>

namespace speech_worker {
namespace {

namespace fs = std::filesystem;

constexpr double frame_seconds = 0.01;  // pocketsphinx's 100 frames a second
constexpr std::size_t block_samples = 4096;
// Utterances are cut at the quietest 10 ms within this range, so the search stays small.
constexpr std::size_t utterance_min = 15 * 16000;
constexpr std::size_t utterance_max = 20 * 16000;
// A pause this long between words starts a new segment.
constexpr int segment_gap_frames = 30;

std::uint64_t octal(const char* field, std::size_t size) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size && field[i] >= '0' && field[i] <= '7'; ++i) value = value * 8 + (field[i] - '0');
    return value;
}

// The archive is a ustar file of plain files with relative names (scripts/speech-model).
bool unpack(const fs::path& archive, const fs::path& into, std::string& error) {
    std::ifstream in(archive, std::ios::binary);
    if (!in) {
        error = "cannot open the model file";
        return false;
    }
    char header[512];
    std::vector<char> data;
    while (in.read(header, sizeof header)) {
        if (header[0] == '\0') return true;
        std::string name(header, strnlen(header, 100));
        const std::string prefix(header + 345, strnlen(header + 345, 155));
        if (!prefix.empty()) name = prefix + "/" + name;
        const std::uint64_t size = octal(header + 124, 12);
        const char type = header[156];
        if (name.empty() || name.find("..") != std::string::npos || name.front() == '/' || (type != '0' && type != '\0')) {
            error = "unexpected entry in the model file";
            return false;
        }
        data.resize(size);
        if (!in.read(data.data(), static_cast<std::streamsize>(size))) break;
        in.ignore(static_cast<std::streamsize>((512 - size % 512) % 512));
        const fs::path target = into / name;
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        std::ofstream out(target, std::ios::binary);
        out.write(data.data(), static_cast<std::streamsize>(size));
        if (!out) {
            error = "cannot unpack the model file";
            return false;
        }
    }
    error = "truncated model file";
    return false;
}

std::string word_text(const char* word) {
    std::string w(word);
    if (w.empty() || w.front() == '<' || w.front() == '[') return {};  // <s>, </s>, <sil>, [NOISE]
    if (auto paren = w.find('('); paren != std::string::npos) w.resize(paren);  // alternate pronunciations
    return w;
}

// The quietest 10 ms frame in [from, to), as a cut position.
std::size_t quietest_cut(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to) {
    double best = INFINITY;
    std::size_t cut = to;
    for (std::size_t at = from; at + 160 <= to; at += 160) {
        double energy = 0;
        for (std::size_t i = at; i < at + 160; ++i) energy += double(s[i]) * s[i];
        if (energy < best) {
            best = energy;
            cut = at + 80;
        }
    }
    return cut;
}

}  // namespace

struct Recognizer::Impl {
    ps_decoder_t* decoder = nullptr;
    cmd_ln_t* config = nullptr;
};

std::unique_ptr<Recognizer> Recognizer::load(const fs::path& archive, std::string& error) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/speech-worker-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        error = "cannot create a temporary folder for the model";
        return nullptr;
    }
    const fs::path dir = pattern;
    struct Cleanup {
        fs::path dir;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } cleanup{dir};
    if (!unpack(archive, dir, error)) return nullptr;

    const std::string hmm = (dir / "hmm").string(), lm = (dir / "lm.bin").string(), dict = (dir / "dict").string();
    // Narrower beams than the defaults: several times faster on this model at a small cost in accuracy.
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict", dict.c_str(),
                                   "-logfn", "/dev/null", "-beam", "1e-60", "-wbeam", "1e-40", "-pbeam", "1e-60",
                                   "-maxhmmpf", "3000", nullptr);
    if (config == nullptr) {
        error = "cannot configure the recognizer";
        return nullptr;
    }
    ps_decoder_t* decoder = ps_init(config);
    if (decoder == nullptr) {
        cmd_ln_free_r(config);
        error = "cannot load the model";
        return nullptr;
    }
    std::unique_ptr<Recognizer> r(new Recognizer());
    r->impl_ = std::make_unique<Impl>();
    r->impl_->decoder = decoder;
    r->impl_->config = config;
    return r;
}

Recognizer::~Recognizer() {
    if (impl_) {
        ps_free(impl_->decoder);
        cmd_ln_free_r(impl_->config);
    }
}

Recognition Recognizer::recognize(const std::vector<std::int16_t>& samples, const std::function<bool()>& stop) {
    Recognition result;
    ps_decoder_t* ps = impl_->decoder;
    std::size_t begin = 0;
    while (begin < samples.size()) {
        std::size_t end = samples.size();
        if (end - begin > utterance_max) end = quietest_cut(samples, begin + utterance_min, begin + utterance_max);
        ps_start_utt(ps);
        for (std::size_t at = begin; at < end; at += block_samples) {
            if (stop && stop()) {
                ps_end_utt(ps);
                result.aborted = true;
                return result;
            }
            const std::size_t n = std::min(block_samples, end - at);
            ps_process_raw(ps, samples.data() + at, n, FALSE, FALSE);
        }
        ps_end_utt(ps);
        // Segment frames keep counting across utterances; the utterance's own frames end at n_frames.
        int first_frame = 0;
        for (ps_seg_t* seg = ps_seg_iter(ps); seg != nullptr; seg = ps_seg_next(seg)) {
            int sf = 0, ef = 0;
            ps_seg_frames(seg, &sf, &ef);
            first_frame = std::max(first_frame, ef + 1 - ps_get_n_frames(ps));
        }
        const double offset = static_cast<double>(begin) / 16000.0 - first_frame * frame_seconds;
        int last_end = -1000;
        bool new_utterance = true;
        for (ps_seg_t* seg = ps_seg_iter(ps); seg != nullptr; seg = ps_seg_next(seg)) {
            const std::string word = word_text(ps_seg_word(seg));
            int sf = 0, ef = 0;
            ps_seg_frames(seg, &sf, &ef);
            if (word.empty()) continue;
            if (new_utterance || sf - last_end >= segment_gap_frames) {
                result.segments.push_back(Segment{word, offset + sf * frame_seconds, offset + (ef + 1) * frame_seconds});
            } else {
                auto& s = result.segments.back();
                s.text += " " + word;
                s.end = offset + (ef + 1) * frame_seconds;
            }
            last_end = ef;
            new_utterance = false;
        }
        begin = end;
    }
    return result;
}

}  // namespace speech_worker
