#include "providers/cloud/normalize.h"

#include "cloud_support.h"
#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace normalize = providers::cloud::normalize;
using cloud_test::TempDir;

std::vector<std::int16_t> samples_of(const std::string& bytes) {
    std::vector<std::int16_t> out(bytes.size() / 2);
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
}

// The format tag of the first "fmt " chunk, or 0.
std::uint16_t format_tag(const std::string& wav) {
    const auto at = wav.find("fmt ");
    if (at == std::string::npos || at + 10 > wav.size()) return 0;
    return static_cast<std::uint16_t>(static_cast<unsigned char>(wav[at + 8]) | (static_cast<unsigned char>(wav[at + 9]) << 8));
}

std::vector<fs::path> leftovers(const fs::path& dir) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().starts_with(".cloud-")) found.push_back(entry.path());
    return found;
}

TEST(CloudNormaliser, ConvertsTheWavFilesItsRulesTakeAndSendsTheOthersAsSaved) {
    struct Case {
        std::string name;
        std::string codec;                    // ffmpeg output arguments
        std::optional<std::uint64_t> length;  // of the prepared copy; none: no copy
        std::string_view magic = "RIFF";
        std::uint16_t tag = 1;
    };
    const Case cases[] = {
        {"48 kHz stereo", "-ar 48000 -ac 2 -c:a pcm_s16le", 32'000},
        {"44.1 kHz mono", "-ar 44100 -ac 1 -c:a pcm_s16le", 32'000},
        {"8 kHz mono", "-ar 8000 -ac 1 -c:a pcm_s16le", 32'000},
        {"RF64 written always", "-rf64 always -ar 48000 -ac 2 -c:a pcm_s16le", 32'000, "RF64"},
        {"24-bit", "-ar 48000 -ac 2 -c:a pcm_s24le", std::nullopt, "RIFF", 0xFFFE},
        {"float", "-ar 48000 -ac 1 -c:a pcm_f32le", std::nullopt, "RIFF", 0xFFFE},
        {"extensible 16-bit", "-ar 96000 -ac 2 -c:a pcm_s16le", std::nullopt, "RIFF", 0xFFFE},
        {"mp3", "-ar 48000 -ac 2 -c:a libmp3lame", std::nullopt, "", 0},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto audio = dir / "audio";
        ASSERT_TRUE(cloud_test::ffmpeg_tone(audio, 1.0, c.codec + " -f " + (c.magic.empty() ? "mp3" : "wav"))) << c.name;
        const std::string saved = cloud_test::read_bytes(audio);
        if (!c.magic.empty()) {
            // The fixture is what the case says it is.
            ASSERT_EQ(saved.substr(0, 4), c.magic) << c.name;
            ASSERT_EQ(format_tag(saved), c.tag) << c.name;
        }
        auto prepared = normalize::prepare_pcm(audio, saved.size());
        ASSERT_TRUE(prepared) << c.name << ": " << prepared.error();
        ASSERT_EQ(prepared->has_value(), c.length.has_value()) << c.name;
        if (c.length) {
            const auto& copy = **prepared;
            EXPECT_EQ(copy.byte_length(), *c.length) << c.name;
            EXPECT_EQ(fs::file_size(copy.path()), *c.length) << c.name;
            EXPECT_EQ(copy.path().parent_path(), audio.parent_path()) << c.name;
            EXPECT_TRUE(normalize::is_prepared_name(copy.path().filename().string())) << c.name;
        }
        EXPECT_EQ(cloud_test::read_bytes(audio), saved) << c.name;  // only read
        prepared = base::fail(std::string());                       // drops the copy
        EXPECT_TRUE(leftovers(dir.path()).empty()) << c.name;
    }
}

TEST(CloudNormaliser, KeepsTheSoundAsFfmpegMakesIt) {
    TempDir dir;
    const auto audio = dir / "audio";
    // Stereo with the tone on the left only: the mono copy carries half of it.
    ASSERT_TRUE(cloud_test::ffmpeg("-f lavfi -i 'sine=frequency=440:sample_rate=48000:duration=2' -filter_complex "
                                   "'[0]pan=stereo|c0=c0|c1=0*c0' -c:a pcm_s16le -f wav '" + audio.string() + "'"));
    const auto reference = dir / "reference.pcm";
    ASSERT_TRUE(cloud_test::ffmpeg("-i '" + audio.string() + "' -ar 16000 -ac 1 -f s16le '" + reference.string() + "'"));
    auto prepared = normalize::prepare_pcm(audio, fs::file_size(audio));
    ASSERT_TRUE(prepared && *prepared);
    const auto ours = samples_of(cloud_test::read_bytes((*prepared)->path()));
    const auto theirs = samples_of(cloud_test::read_bytes(reference));
    ASSERT_EQ(ours.size(), 32'000u);
    ASSERT_NEAR(static_cast<double>(theirs.size()), 32'000.0, 64.0);
    double dot = 0, ours_energy = 0, theirs_energy = 0;
    for (std::size_t i = 100; i < 31'000; ++i) {
        dot += double(ours[i]) * theirs[i];
        ours_energy += double(ours[i]) * ours[i];
        theirs_energy += double(theirs[i]) * theirs[i];
    }
    EXPECT_GT(dot / std::sqrt(ours_energy * theirs_energy), 0.99);
    EXPECT_NEAR(std::sqrt(ours_energy / theirs_energy), 1.0, 0.05);
}

TEST(CloudNormaliser, GivesNoCopyOfAFileThatIsNotTheOneItsManifestDescribes) {
    TempDir dir;
    const auto audio = dir / "audio";
    ASSERT_TRUE(cloud_test::ffmpeg_tone(audio, 0.5, "-ar 16000 -ac 1 -c:a pcm_s16le -f wav"));
    const auto length = fs::file_size(audio);
    fs::create_symlink(audio, dir / "link");
    struct Case {
        std::string name;
        fs::path path;
        std::uint64_t expected;
        bool error;
    };
    const Case cases[] = {
        {"one byte longer than the manifest", audio, length - 1, false},
        {"one byte shorter than the manifest", audio, length + 1, false},
        {"a link in its place", dir / "link", length, true},
        {"a folder", dir.path(), 4096, false},
        {"missing", dir / "gone", length, true},
    };
    for (const auto& c : cases) {
        auto prepared = normalize::prepare_pcm(c.path, c.expected);
        EXPECT_EQ(!prepared, c.error) << c.name;
        if (prepared) {
            EXPECT_FALSE(prepared->has_value()) << c.name;
        }
        EXPECT_TRUE(leftovers(dir.path()).empty()) << c.name;
    }
}

TEST(CloudNormaliser, LeavesAFileOverTheLimitUnread) {
    TempDir dir;
    const auto audio = dir / "audio";
    // A valid header, then a sparse hole: nothing of it is read.
    std::string head = "RIFF\xff\xff\xff\x0fWAVEfmt ";
    cloud_test::write_bytes(audio, head);
    fs::resize_file(audio, normalize::max_pcm_bytes + 1);
    auto prepared = normalize::prepare_pcm(audio, normalize::max_pcm_bytes + 1);
    ASSERT_TRUE(prepared);
    EXPECT_FALSE(prepared->has_value());
}

TEST(CloudNormaliser, WritesUpToTheLimitAndRefusesPastIt) {
    TempDir dir;
    auto out = platform::files::create_exclusive(dir / "out.pcm");
    ASSERT_TRUE(out);
    const std::vector<std::int16_t> block(30'000, 0x0102);
    struct Case {
        std::string name;
        std::uint64_t count;
        std::uint64_t limit;
        bool written;
    };
    const Case cases[] = {
        {"far below", 0, normalize::max_pcm_bytes, true},
        {"ending exactly at the limit", normalize::max_pcm_bytes - 60'000, normalize::max_pcm_bytes, true},
        {"one byte past it", normalize::max_pcm_bytes - 59'999, normalize::max_pcm_bytes, false},
        {"past a lower reserved limit", 1, 60'000, false},
        {"a higher limit is still capped", normalize::max_pcm_bytes, normalize::max_pcm_bytes * 2, false},
    };
    for (const auto& c : cases) {
        std::uint64_t count = c.count;
        auto written = normalize::write_pcm(*out, block, count, c.limit);
        ASSERT_EQ(written.has_value(), c.written) << c.name;
        if (!c.written) {
            EXPECT_EQ(written.error(), normalize::too_large_message) << c.name;
            EXPECT_EQ(count, c.count) << c.name;
        } else {
            EXPECT_EQ(count, c.count + 60'000) << c.name;
        }
    }
    // Two written blocks, little-endian.
    const std::string bytes = cloud_test::read_bytes(dir / "out.pcm");
    ASSERT_EQ(bytes.size(), 120'000u);
    EXPECT_EQ(bytes.substr(0, 4), std::string("\x02\x01\x02\x01", 4));
}

class ReservedCopy : public ::testing::Test {
protected:
    std::shared_ptr<limits::storage::StorageLedger> ledger(std::uint64_t device_bytes) {
        limits::setting::Limits limits;
        limits.device_storage_bytes = device_bytes;
        limits::storage::LedgerServices services;
        services.executor = runtime_.executor();
        return limits::storage::StorageLedger::create(dir_.path(), limits, std::move(services));
    }

    fs::path make_audio() {
        const auto folder = dir_ / "recordings" / base::Uuid::random_v4().to_string();
        fs::create_directories(folder);
        const auto audio = folder / "audio";
        EXPECT_TRUE(cloud_test::ffmpeg_tone(audio, 1.0, "-ar 48000 -ac 2 -c:a pcm_s16le -f wav"));
        return audio;
    }

    TempDir dir_;
    rt::Runtime runtime_{2};
};

TEST_F(ReservedCopy, ReservesTheCopysExactSizeAndReleasesItWithTheFile) {
    const auto audio = make_audio();
    auto ledger = this->ledger(1ull << 30);
    auto copy = rt::block_on(runtime_, normalize::prepare_reserved(ledger, audio, fs::file_size(audio)));
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->byte_length(), 32'000u);
    EXPECT_EQ(ledger->reservation_count(), 1u);
    const auto path = copy->path();
    EXPECT_TRUE(fs::exists(path));
    copy.reset();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(ledger->reservation_count(), 0u);
}

TEST_F(ReservedCopy, SendsTheSavedFileWhenTheLedgerRefusesRoom) {
    const auto audio = make_audio();
    // Room for the saved audio already on disk, not for a copy of a third of it.
    auto ledger = this->ledger(fs::file_size(audio) + 20'000);
    auto copy = rt::block_on(runtime_, normalize::prepare_reserved(ledger, audio, fs::file_size(audio)));
    EXPECT_FALSE(copy);
    EXPECT_TRUE(leftovers(audio.parent_path()).empty());
    EXPECT_EQ(ledger->reservation_count(), 0u);
}

TEST(CloudNormaliser, SweepsOnlyTheCopiesAnEndedProcessLeft) {
    TempDir dir;
    const auto recordings = dir / "recordings";
    const auto id = base::Uuid::random_v4().to_string();
    const auto folder = recordings / id;
    const std::string copy = ".cloud-" + base::Uuid::random_v4().to_string() + ".pcm";
    std::string upper = ".cloud-" + base::Uuid::random_v4().to_string() + ".pcm";
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    upper.replace(0, 7, ".cloud-");
    upper.replace(upper.size() - 4, 4, ".pcm");
    struct Case {
        fs::path path;
        bool swept;
    };
    const Case cases[] = {
        {folder / copy, true},
        {folder / upper, false},
        {folder / "prepared.pcm", false},
        {folder / "audio", false},
        {folder / (".cloud-" + id + ".pcm.tmp"), false},
        {recordings / (id + ".uploading") / copy, false},
        {recordings / copy, false},
    };
    for (const auto& c : cases) cloud_test::write_bytes(c.path, "pcm");
    fs::create_symlink(folder / "audio", folder / (".cloud-" + base::Uuid::random_v4().to_string() + ".pcm"));
    const auto started = std::chrono::system_clock::now() + std::chrono::seconds(5);

    auto swept = normalize::sweep_prepared_copies(recordings, started);
    ASSERT_TRUE(swept);
    EXPECT_EQ(*swept, 1u);
    for (const auto& c : cases) EXPECT_EQ(fs::exists(c.path), !c.swept) << c.path;
    EXPECT_EQ(std::count_if(fs::directory_iterator(folder), fs::directory_iterator(), [](const auto& e) { return e.is_symlink(); }), 1);

    // A copy written after the sweep began is a live request's.
    cloud_test::write_bytes(folder / copy, "pcm");
    swept = normalize::sweep_prepared_copies(recordings, std::chrono::system_clock::now() - std::chrono::seconds(5));
    ASSERT_TRUE(swept);
    EXPECT_EQ(*swept, 0u);
    EXPECT_TRUE(normalize::sweep_prepared_copies(dir / "missing", started).has_value());
}

}  // namespace
