#include "limits/storage.h"

#include "http/text.h"
#include "json_records/records.h"
#include "platform/files.h"
#include "recordings/disk.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace limits {

bool valid_device_limit(std::uint64_t bytes) {
    constexpr std::uint64_t low_bits = (std::uint64_t{1} << 30) - 1;
    const std::uint64_t gigabytes = bytes >> 30;
    return (bytes & low_bits) == 0 && gigabytes >= 1 && gigabytes <= 100'000;
}

}  // namespace limits

namespace limits::storage {
namespace {

namespace files = platform::files;
using std::filesystem::path;
using namespace std::chrono_literals;

constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();
constexpr auto repeat_delay = 2s;
constexpr std::uint64_t entries_per_reservation = 4;

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return a > max_u64 - b ? max_u64 : a + b; }
std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) {
    if (a == 0 || b == 0) return 0;
    return a > max_u64 / b ? max_u64 : a * b;
}

api::ApiError storage_failure() { return recordings::disk::storage_failed(std::error_code{}); }

api::ApiError invalid_request(std::string_view message) {
    return api::ApiError::make(api::ErrorCode::invalid_request, std::string(message), false);
}

// ---- walk -------------------------------------------------------------------------------------

struct IdentityHash {
    std::size_t operator()(const FileIdentity& id) const noexcept {
        return std::hash<std::uint64_t>{}(id.inode * 0x9E3779B97F4A7C15ull ^ id.device);
    }
};
using IdentityMap = std::unordered_map<FileIdentity, std::uint64_t, IdentityHash>;

// What one more link of a file adds: its size the first time, then only growth beyond the
// largest size seen, so a file reached through several links counts once.
std::uint64_t amount_for(IdentityMap& seen, const std::optional<FileIdentity>& id, std::uint64_t size) {
    if (!id) return size;
    auto [slot, inserted] = seen.try_emplace(*id, size);
    if (inserted) return size;
    if (size <= slot->second) return 0;
    const std::uint64_t extra = size - slot->second;
    slot->second = size;
    return extra;
}

// A folder that is not there (or is no folder any more) counts as empty.
bool is_not_found(const std::error_code& error) {
    return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

bool is_recordings_folder(std::string_view name) { return name == "recordings" || name == "native-recordings"; }
bool is_audio_name(std::string_view name) { return name == "audio" || name == "audio.wav" || name == "prepared.pcm"; }

// Where a folder stands relative to the audio root: the root itself, a recordings folder in it,
// a recording's folder in that, or elsewhere.
enum class AudioDepth : std::uint8_t { elsewhere, audio_root, recordings, recording };

AudioDepth child_depth(AudioDepth parent, std::string_view name) {
    switch (parent) {
        case AudioDepth::audio_root: return is_recordings_folder(name) ? AudioDepth::recordings : AudioDepth::elsewhere;
        case AudioDepth::recordings: return ::http::valid_utf8(name) ? AudioDepth::recording : AudioDepth::elsewhere;
        default: return AudioDepth::elsewhere;
    }
}

AudioDepth depth_of(const path& folder, const std::optional<path>& audio_root) {
    if (!audio_root || !is_inside(folder, *audio_root)) return AudioDepth::elsewhere;
    auto part = folder.begin();
    for (auto root_part = audio_root->begin(); root_part != audio_root->end(); ++root_part) ++part;
    AudioDepth depth = AudioDepth::audio_root;
    for (; part != folder.end(); ++part) depth = child_depth(depth, part->native());
    return depth;
}

struct Folder {
    path where;
    std::vector<std::uint32_t> roots;  // indexes of the roots this folder lies inside
    AudioDepth audio = AudioDepth::elsewhere;
    bool holds_audio_root = false;  // the audio root lies strictly below this folder
};

}  // namespace

path normal_path(const path& p) {
    path out;
    for (const auto& part : p) {
        if (part.empty() || part == ".") continue;
        out /= part;
    }
    return out;
}

bool is_inside(const path& p, const path& root) {
    auto part = p.begin();
    for (const auto& root_part : root) {
        if (root_part.empty() || root_part == ".") continue;
        while (part != p.end() && (part->empty() || *part == ".")) ++part;
        if (part == p.end() || *part != root_part) return false;
        ++part;
    }
    return true;
}

const UsageTotals* StorageUsage::find(const path& root) const {
    auto found = per_root.find(normal_path(root));
    return found == per_root.end() ? nullptr : &found->second;
}

std::optional<FileIdentity> file_identity(const path& p) {
    auto status = files::lstat(p);
    if (!status || status->inode == 0) return std::nullopt;
    return FileIdentity{status->device, status->inode};
}

api::Result<StorageUsage> walk_usage(std::vector<path> roots, std::optional<path> audio_root) {
    StorageUsage usage;
    for (const auto& root : roots) usage.per_root.try_emplace(normal_path(root));
    if (audio_root) audio_root = normal_path(*audio_root);

    std::vector<path> order;
    std::vector<UsageTotals*> totals;
    std::map<path, std::uint32_t> index_of;
    for (auto& [root, figures] : usage.per_root) {
        index_of.emplace(root, static_cast<std::uint32_t>(order.size()));
        order.push_back(root);
        totals.push_back(&figures);
    }
    std::vector<IdentityMap> seen(order.size());
    IdentityMap audio_seen;

    std::vector<Folder> stack;
    for (std::uint32_t i = 0; i < order.size(); ++i) {
        // A nested root is measured while its outer root is walked; its folder is listed once.
        bool nested = false;
        for (std::uint32_t j = 0; j < order.size() && !nested; ++j)
            nested = j != i && is_inside(order[i], order[j]);
        if (nested) continue;

        stack.push_back(Folder{order[i], {i}, depth_of(order[i], audio_root),
                               audio_root && *audio_root != order[i] && is_inside(*audio_root, order[i])});
        while (!stack.empty()) {
            Folder folder = std::move(stack.back());
            stack.pop_back();
            auto listing = files::list_dir(folder.where);
            if (!listing) {
                if (is_not_found(listing.error())) continue;
                return base::fail(storage_failure());
            }
            for (const auto& entry : *listing) {
                path child = folder.where / entry.name;
                std::uint64_t size = 0;
                std::optional<FileIdentity> identity;
                bool is_file = false;
                if (entry.type == files::FileType::directory) {
                    Folder next{std::move(child), folder.roots, child_depth(folder.audio, entry.name), false};
                    if (folder.holds_audio_root) {
                        if (next.where == *audio_root)
                            next.audio = AudioDepth::audio_root;
                        else
                            next.holds_audio_root = is_inside(*audio_root, next.where);
                    }
                    if (order.size() > 1)
                        if (auto nested_root = index_of.find(next.where); nested_root != index_of.end())
                            next.roots.push_back(nested_root->second);
                    stack.push_back(std::move(next));
                } else if (entry.type != files::FileType::symlink) {
                    // Sizes are file lengths; one that vanished or cannot be read counts 0 bytes
                    // without identity.
                    is_file = true;
                    if (auto status = files::lstat(child); status && status->type != files::FileType::symlink) {
                        if (status->type != files::FileType::directory) size = status->size;
                        if (status->inode != 0) identity = FileIdentity{status->device, status->inode};
                    }
                }
                if (is_file && folder.audio == AudioDepth::recording && is_audio_name(entry.name))
                    usage.audio_bytes = add_sat(usage.audio_bytes, amount_for(audio_seen, identity, size));
                for (const std::uint32_t r : folder.roots) {
                    UsageTotals& figures = *totals[r];
                    figures.bytes = add_sat(figures.bytes, amount_for(seen[r], identity, size));
                    figures.entries = add_sat(figures.entries, 1);
                }
            }
        }
    }
    return usage;
}

namespace {

rt::Task<api::Result<StorageUsage>> run_measure(Measure measure, std::vector<path> roots, std::optional<path> audio_root) {
    auto work = [measure = std::move(measure), roots = std::move(roots), audio_root = std::move(audio_root)]() mutable {
        return measure(std::move(roots), std::move(audio_root));
    };
    try {
        auto result = co_await rt::blocking(std::move(work));
        co_return result;
    } catch (...) {
        co_return base::fail(storage_failure());
    }
}

}  // namespace

rt::Task<api::Result<StorageUsage>> measure_usage(std::vector<path> roots, std::optional<path> audio_root) {
    co_return co_await run_measure(walk_usage, std::move(roots), std::move(audio_root));
}

// ---- ledger -------------------------------------------------------------------------------------

void merge_measurements(UsageTable& table, std::uint64_t generation, CommitMarks marks, const StorageUsage& figures) {
    for (const auto& [root, measured] : figures.per_root) {
        const RootUsage fresh{generation, measured.bytes, measured.entries, marks.committed_bytes, marks.committed_count};
        auto [slot, inserted] = table.try_emplace(root, fresh);
        if (!inserted && slot->second.generation < generation) slot->second = fresh;
    }
}

UsageTotals current_usage(const RootUsage& root, CommitMarks now) {
    const std::uint64_t bytes_since =
        now.committed_bytes > root.committed_bytes_mark ? now.committed_bytes - root.committed_bytes_mark : 0;
    const std::uint64_t count_since =
        now.committed_count > root.committed_count_mark ? now.committed_count - root.committed_count_mark : 0;
    return {add_sat(root.bytes, bytes_since), add_sat(root.entries, mul_sat(entries_per_reservation, count_since))};
}

std::shared_ptr<StorageLedger> StorageLedger::create(path data_dir, setting::Limits limits, LedgerServices services) {
    return std::shared_ptr<StorageLedger>(new StorageLedger(std::move(data_dir), limits, std::move(services)));
}

StorageLedger::StorageLedger(path data_dir, setting::Limits limits, LedgerServices services)
    : data_dir_(normal_path(data_dir)),
      limits_(limits),
      services_(std::move(services)),
      upload_slots_(static_cast<std::size_t>(limits.upload_concurrency)),
      device_limit_(limits.device_storage_bytes),
      total_limit_(limits.storage_bytes) {
    if (!services_.measure) services_.measure = walk_usage;
    if (!services_.clock && services_.executor) services_.clock = ::http::steady_clock(services_.executor);
}

StorageLedger::~StorageLedger() = default;

void StorageLedger::register_root(const path& root) {
    const path key = normal_path(root);
    if (!is_inside(key, data_dir_)) {
        std::lock_guard lock(extra_mutex_);
        if (std::find(extra_roots_.begin(), extra_roots_.end(), key) == extra_roots_.end()) extra_roots_.push_back(key);
    }
    measure_now();
}

std::vector<path> StorageLedger::extra_roots() const {
    std::lock_guard lock(extra_mutex_);
    return extra_roots_;
}

bool StorageLedger::is_tracked_root(const path& dir) const {
    if (dir == data_dir_) return true;
    std::lock_guard lock(extra_mutex_);
    return std::find(extra_roots_.begin(), extra_roots_.end(), dir) != extra_roots_.end();
}

// The timer of the ledger's clock wakes the delayed measurement through the ledger, if it is still there.
struct DelayWaker final : ::http::Waker {
    explicit DelayWaker(std::weak_ptr<StorageLedger> ledger) : ledger(std::move(ledger)) {}
    void wake() override {
        if (auto strong = ledger.lock()) strong->delay_over_.notify_one();
    }
    std::weak_ptr<StorageLedger> ledger;
};

void StorageLedger::schedule_measure(std::chrono::steady_clock::duration delay) {
    if (!services_.executor || !services_.clock) return;
    {
        std::lock_guard lock(usage_mutex_);
        if (usage_state_.measuring) {
            usage_state_.remeasure = true;
            return;
        }
        usage_state_.measuring = true;
    }
    rt::spawn(services_.executor, measure_task(weak_from_this(), services_.clock, delay), "storage measurement");
}

rt::Task<void> StorageLedger::measure_task(std::weak_ptr<StorageLedger> weak, std::shared_ptr<::http::Clock> clock,
                                           std::chrono::steady_clock::duration delay) {
    try {
        for (;;) {
            if (delay > std::chrono::steady_clock::duration::zero()) {
                rt::Task<void> delay_over;
                {
                    auto ledger = weak.lock();
                    if (!ledger) co_return;
                    delay_over = ledger->delay_over_.notified();
                }
                auto waker = std::make_shared<DelayWaker>(weak);
                auto timer = clock->timer(waker);
                timer->arm(clock->now() + delay);
                co_await std::move(delay_over);
            }
            delay = repeat_delay;

            // Held only for this round, so a ledger dropped meanwhile ends the cycle at the next one.
            auto ledger = weak.lock();
            if (!ledger) co_return;
            std::vector<path> roots;
            CommitMarks marks;
            std::uint64_t generation = 0;
            {
                std::lock_guard lock(ledger->usage_mutex_);
                UsageState& state = ledger->usage_state_;
                for (const auto& [root, figures] : state.table) roots.push_back(root);
                generation = ++state.generation;
                state.remeasure = false;
                marks = {state.committed_bytes, state.committed_count};
            }
            roots.push_back(ledger->data_dir_);
            for (auto& extra : ledger->extra_roots()) roots.push_back(std::move(extra));

            auto measured = co_await run_measure(ledger->services_.measure, std::move(roots), std::nullopt);
            bool again = false;
            {
                std::lock_guard lock(ledger->usage_mutex_);
                UsageState& state = ledger->usage_state_;
                if (measured) merge_measurements(state.table, generation, marks, *measured);
                ledger->measured_.notify_waiters();
                again = state.remeasure;
                if (!again) state.measuring = false;
            }
            if (!again) co_return;
        }
    } catch (...) {
        // Shutdown cancelled the wait: leave the ledger able to measure again.
        if (auto ledger = weak.lock()) {
            std::lock_guard lock(ledger->usage_mutex_);
            ledger->usage_state_.measuring = false;
            ledger->usage_state_.remeasure = false;
        }
    }
}

bool StorageLedger::measuring() const {
    std::lock_guard lock(usage_mutex_);
    return usage_state_.measuring;
}

std::optional<UsageTotals> StorageLedger::usage(const path& root) const {
    std::lock_guard lock(usage_mutex_);
    auto found = usage_state_.table.find(normal_path(root));
    if (found == usage_state_.table.end()) return std::nullopt;
    return current_usage(found->second, {usage_state_.committed_bytes, usage_state_.committed_count});
}

std::optional<std::uint64_t> StorageLedger::usage_bytes(const path& root) const {
    auto figures = usage(root);
    if (!figures) return std::nullopt;
    return figures->bytes;
}

void StorageLedger::set_limit(std::uint64_t bytes, bool raise_total) {
    device_limit_.store(bytes, std::memory_order_relaxed);
    total_limit_.store(raise_total ? std::max(bytes, limits_.storage_bytes) : limits_.storage_bytes,
                       std::memory_order_relaxed);
}

std::size_t StorageLedger::reservation_count() const {
    std::lock_guard lock(reservations_mutex_);
    return reservations_.size();
}

namespace {

struct Reserved {
    std::uint64_t all = 0;    // every reservation
    std::uint64_t below = 0;  // those inside the device folder
};

Reserved reserved_bytes(const std::map<path, std::uint64_t>& reservations, const path& dir) {
    Reserved sums;
    for (const auto& [item, bytes] : reservations) {
        sums.all = add_sat(sums.all, bytes);
        if (is_inside(item, dir)) sums.below = add_sat(sums.below, bytes);
    }
    return sums;
}

}  // namespace

bool StorageLedger::try_reserve(const path& dir_in, const path& item_in, std::uint64_t bytes) {
    const path dir = normal_path(dir_in);
    path item = normal_path(item_in);
    std::lock_guard reservations_lock(reservations_mutex_);
    if (reservations_.contains(item)) return false;

    UsageTotals total, device;
    {
        std::lock_guard usage_lock(usage_mutex_);
        const CommitMarks now{usage_state_.committed_bytes, usage_state_.committed_count};
        auto figures_of = [&](const path& root) -> std::optional<UsageTotals> {
            auto found = usage_state_.table.find(root);
            if (found == usage_state_.table.end()) return std::nullopt;
            return current_usage(found->second, now);
        };
        auto main = figures_of(data_dir_);
        if (!main) return false;
        total = *main;
        std::vector<path> extras;
        {
            std::lock_guard extra_lock(extra_mutex_);
            extras = extra_roots_;
        }
        for (const auto& extra : extras) {
            auto figures = figures_of(extra);
            if (!figures) return false;
            total.bytes = add_sat(total.bytes, figures->bytes);
            total.entries = add_sat(total.entries, figures->entries);
        }
        auto in_dir = figures_of(dir);
        if (!in_dir) return false;
        device = *in_dir;
    }

    const Reserved reserved = reserved_bytes(reservations_, dir);
    const std::uint64_t max_entries = limits_.max_storage_entries;
    if (add_sat(add_sat(total.bytes, reserved.all), bytes) > total_limit_bytes()) return false;
    if (add_sat(add_sat(device.bytes, reserved.below), bytes) > limit_bytes()) return false;
    const std::uint64_t with_this_one = add_sat(reservations_.size(), 1);
    if (add_sat(mul_sat(entries_per_reservation, with_this_one), total.entries) >= max_entries) return false;
    if (device.entries >= max_entries) return false;
    reservations_.emplace(std::move(item), bytes);
    return true;
}

void StorageLedger::release(const path& item) {
    bool released = false;
    {
        std::lock_guard reservations_lock(reservations_mutex_);
        auto found = reservations_.find(item);
        if (found == reservations_.end()) return;
        const std::uint64_t bytes = found->second;
        reservations_.erase(found);
        std::lock_guard usage_lock(usage_mutex_);
        usage_state_.committed_bytes = add_sat(usage_state_.committed_bytes, bytes);
        usage_state_.committed_count = add_sat(usage_state_.committed_count, 1);
        released = true;
    }
    // The released bytes include the writer's headroom: measure again so it does not stay counted.
    if (released) schedule_measure(repeat_delay);
}

StorageReservation& StorageReservation::operator=(StorageReservation&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        ledger_ = std::move(other.ledger_);
    }
    return *this;
}

StorageReservation::~StorageReservation() { release(); }

void StorageReservation::release() {
    if (!ledger_) return;
    auto ledger = std::move(ledger_);
    ledger_.reset();
    try {
        ledger->release(path_);
    } catch (...) {
        // A release runs in destructors; a failure to schedule the next measurement costs only accuracy.
    }
}

rt::Task<api::Result<StorageReservation>> reserve(std::shared_ptr<StorageLedger> ledger, path dir, path item,
                                                  std::uint64_t bytes) {
    dir = normal_path(dir);
    item = normal_path(item);
    auto gate = co_await ledger->gate_.lock();

    const bool quick = ledger->try_reserve(dir, item, bytes);
    if (quick) {
        ledger->schedule_measure(repeat_delay);
        co_return StorageReservation(std::move(item), ledger);
    }

    // Right after start the first background measurement may be running: wait for it rather than
    // walking the same folders a second time. Registered before looking, so its end is not missed.
    auto measured_signal = ledger->measured_.notified();
    bool wait = false;
    {
        std::lock_guard lock(ledger->usage_mutex_);
        const auto& state = ledger->usage_state_;
        wait = state.measuring && !state.table.contains(ledger->data_dir_) && ledger->is_tracked_root(dir);
    }
    if (wait) {
        co_await std::move(measured_signal);
        const bool granted = ledger->try_reserve(dir, item, bytes);
        if (granted) {
            ledger->schedule_measure(repeat_delay);
            co_return StorageReservation(std::move(item), ledger);
        }
    }

    // Own measurement of the data directory, the device folder and the extra roots.
    const auto extras = ledger->extra_roots();
    CommitMarks marks;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(ledger->usage_mutex_);
        auto& state = ledger->usage_state_;
        generation = ++state.generation;
        state.remeasure = false;
        marks = {state.committed_bytes, state.committed_count};
    }
    std::vector<path> roots{ledger->data_dir_, dir};
    roots.insert(roots.end(), extras.begin(), extras.end());
    auto measured = co_await run_measure(ledger->services_.measure, std::move(roots), std::nullopt);
    if (!measured) co_return base::fail(std::move(measured.error()));

    // Taken as measured, without the release estimate.
    auto figures_of = [&](const path& root) {
        const UsageTotals* found = measured->find(root);
        return found ? *found : UsageTotals{};
    };
    UsageTotals total = figures_of(ledger->data_dir_);
    for (const auto& extra : extras) {
        const UsageTotals figures = figures_of(extra);
        total.bytes = add_sat(total.bytes, figures.bytes);
        total.entries = add_sat(total.entries, figures.entries);
    }
    const UsageTotals device = figures_of(dir);

    std::optional<api::ApiError> refusal;
    {
        std::lock_guard reservations_lock(ledger->reservations_mutex_);
        {
            std::lock_guard usage_lock(ledger->usage_mutex_);
            merge_measurements(ledger->usage_state_.table, generation, marks, *measured);
        }
        const Reserved reserved = reserved_bytes(ledger->reservations_, dir);
        const std::uint64_t count = ledger->reservations_.size();
        const std::uint64_t max_entries = ledger->limits_.max_storage_entries;
        const bool full = add_sat(add_sat(total.bytes, reserved.all), bytes) > ledger->total_limit_bytes() ||
                          add_sat(add_sat(device.bytes, reserved.below), bytes) > ledger->limit_bytes() ||
                          device.entries >= max_entries || count >= (std::uint64_t{1} << 62) ||
                          add_sat(entries_per_reservation * count, total.entries) >= max_entries;
        if (full)
            refusal = api::ApiError::make(api::ErrorCode::storage_full, std::string(storage_full_message), true);
        else if (ledger->reservations_.contains(item))
            refusal = api::ApiError::make(api::ErrorCode::rate_limited, std::string(already_reserved_message), true);
        else
            ledger->reservations_.emplace(item, bytes);
    }
    if (refusal) co_return base::fail(std::move(*refusal));
    co_return StorageReservation(std::move(item), ledger);
}

// ---- storage-limit.json -------------------------------------------------------------------------

StorageLimitFile limit_file_path(const path& data_dir, bool fixed_by_environment) {
    return StorageLimitFile{data_dir / "storage-limit.json", fixed_by_environment};
}

std::uint64_t chosen_device_limit(const StorageLimitFile& file, const setting::Limits& limits) {
    if (file.fixed_by_environment) return limits.device_storage_bytes;
    auto bytes = files::read_file(file.path);
    if (!bytes) return limits.device_storage_bytes;
    auto stored = json_records::read_bytes<Stored>(*bytes);
    if (!stored || !valid_device_limit(stored->device_storage_bytes)) return limits.device_storage_bytes;
    return stored->device_storage_bytes;
}

rt::Task<std::optional<StorageLimitFile>> apply_saved_limit(std::shared_ptr<StorageLedger> ledger,
                                                            const setting::Environment& env, bool inside_desktop) {
    if (!inside_desktop) co_return std::nullopt;
    const StorageLimitFile file = limit_file_path(ledger->data_dir(), setting::device_storage_fixed_by_environment(env));
    auto choose = [file, limits = ledger->limits()] { return chosen_device_limit(file, limits); };
    std::uint64_t chosen = ledger->limits().device_storage_bytes;
    try {
        chosen = co_await rt::blocking(std::move(choose));
    } catch (...) {
        // Unreadable counts as absent.
    }
    ledger->set_limit(chosen, true);
    co_return file;
}

rt::Task<api::Result<void>> save_device_limit(std::shared_ptr<StorageLedger> ledger, std::optional<StorageLimitFile> file,
                                              std::uint64_t gigabytes) {
    if (!file) co_return base::fail(invalid_request("The storage limit can only be changed in the desktop app."));
    const std::uint64_t bytes = gigabytes >= (std::uint64_t{1} << 34) ? max_u64 : gigabytes << 30;
    if (file->fixed_by_environment)
        co_return base::fail(invalid_request("The storage limit is set by TAMBLE_DEVICE_STORAGE_BYTES on this computer."));
    if (!valid_device_limit(bytes)) co_return base::fail(invalid_request("Choose a storage limit of at least 1 GB, in whole GB."));

    auto created = co_await recordings::disk::create_dir_all(file->path.parent_path());
    if (!created) co_return base::fail(std::move(created.error()));
    auto written = co_await recordings::disk::write_bytes_atomic(file->path, json_records::to_compact(Stored{bytes}));
    if (!written) co_return base::fail(std::move(written.error()));
    ledger->set_limit(bytes, true);
    co_return api::Result<void>{};
}

// ---- start-up -------------------------------------------------------------------------------------

api::Result<std::uint64_t> max_upload_bytes(const setting::Environment& env) {
    constexpr std::uint64_t default_bytes = 1'073'741'824;
    const auto raw = env.get("TAMBLE_MAX_UPLOAD_BYTES");
    if (!raw || !::http::valid_utf8(*raw)) return default_bytes;
    const auto value = setting::parse_count(*raw);
    if (!value) return base::fail(invalid_request("TAMBLE_MAX_UPLOAD_BYTES must be a positive integer."));
    return *value;
}

// ---- figures of the storage controls ------------------------------------------------------------

StorageLimitStatus limit_status(const StorageLedger& ledger, const std::optional<StorageLimitFile>& file) {
    StorageLimitStatus status;
    status.limit_bytes = ledger.limit_bytes();
    status.default_bytes = ledger.limits().device_storage_bytes;
    status.fixed_by_environment = file ? file->fixed_by_environment : true;
    if (auto free = files::free_bytes(ledger.data_dir())) status.free_bytes = *free;
    return status;
}

std::optional<StorageBudget> budget(const StorageLedger& ledger) {
    auto used = ledger.usage_bytes(ledger.data_dir());
    if (!used) return std::nullopt;
    return StorageBudget{ledger.limit_bytes(), *used};
}

rt::Task<api::Result<StorageUsageStatus>> usage_status(std::shared_ptr<StorageLedger> ledger, path data_dir,
                                                       path state_dir, path models_dir) {
    std::vector<path> roots{data_dir, state_dir, models_dir};
    auto measured = co_await measure_usage(std::move(roots), data_dir);
    if (!measured) co_return base::fail(std::move(measured.error()));
    auto bytes_of = [&](const path& root) {
        const UsageTotals* found = measured->find(root);
        return found ? found->bytes : 0;
    };
    StorageUsageStatus status;
    status.audio_bytes = measured->audio_bytes;
    status.data_bytes = bytes_of(data_dir);
    status.data_limit_bytes = ledger->limit_bytes();
    status.models_bytes = bytes_of(models_dir);
    status.state_bytes = bytes_of(state_dir);
    co_return status;
}

}  // namespace limits::storage
