#include "shell/data_root.h"

#include "platform/files.h"
#include "scoped_variable.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace shell {
namespace {

using platform::testing::put_file;
using platform::testing::ScratchDir;

using testing::ScopedVariable;

TEST(DataRoot, the_user_data_folder_follows_xdg_then_home) {
    {
        ScopedVariable xdg("XDG_DATA_HOME", "/x/data");
        ScopedVariable home("HOME", "/home/u");
        EXPECT_EQ(*user_data_base(), "/x/data");
    }
    {
        ScopedVariable xdg("XDG_DATA_HOME", "relative");
        ScopedVariable home("HOME", "/home/u");
        EXPECT_EQ(*user_data_base(), "/home/u/.local/share");
    }
    {
        ScopedVariable xdg("XDG_DATA_HOME", std::nullopt);
        ScopedVariable home("HOME", std::nullopt);
        const auto base = user_data_base();
        ASSERT_FALSE(base);
        EXPECT_EQ(base.error(), user_data_unavailable_message);
        EXPECT_FALSE(user_data_directory());
    }
}

TEST(DataRoot, chooses_the_identifier_folder_unless_only_the_legacy_folder_exists) {
    ScratchDir dir;
    const auto current = dir / "com.velloran.sorvane";
    const auto legacy = dir / "KasbonTamble";
    EXPECT_EQ(choose_root(dir.path()), current);
    std::filesystem::create_directory(legacy);
    EXPECT_EQ(choose_root(dir.path()), legacy);
    // Anything at the identifier's name counts, a plain file too.
    put_file(current, "");
    EXPECT_EQ(choose_root(dir.path()), current);
}

class CarryOver : public ::testing::Test {
protected:
    std::filesystem::path current() const { return dir / "com.velloran.sorvane"; }
    std::filesystem::path legacy() const { return dir / "KasbonTamble"; }
    ScratchDir dir;
};

TEST_F(CarryOver, reports_fresh_current_and_both_without_moving_anything) {
    EXPECT_EQ(migrate_legacy_root(dir.path(), std::chrono::seconds(5)), IdentityCarryOver::Fresh);
    std::filesystem::create_directory(current());
    EXPECT_EQ(migrate_legacy_root(dir.path(), std::chrono::seconds(5)), IdentityCarryOver::Current);
    std::filesystem::create_directory(legacy());
    EXPECT_EQ(migrate_legacy_root(dir.path(), std::chrono::seconds(5)), IdentityCarryOver::Both);
    EXPECT_TRUE(std::filesystem::is_directory(legacy()));
}

TEST_F(CarryOver, moves_the_legacy_folder_when_it_is_free) {
    std::filesystem::create_directories(legacy() / "Data");
    put_file(legacy() / "Data" / "desktop.lock", "");
    put_file(legacy() / "Data" / "kept.json", "{}");
    EXPECT_EQ(migrate_legacy_root(dir.path(), std::chrono::seconds(5)), IdentityCarryOver::Moved);
    EXPECT_TRUE(std::filesystem::exists(current() / "Data" / "kept.json"));
    EXPECT_FALSE(std::filesystem::exists(legacy()));
    EXPECT_EQ(migrate_legacy_root(dir.path(), std::chrono::seconds(5)), IdentityCarryOver::Current);
}

TEST_F(CarryOver, leaves_a_folder_whose_lease_is_held_and_never_creates_the_lease_file) {
    std::filesystem::create_directories(legacy() / "Data");
    {
        auto lease = platform::files::try_lock_exclusive(legacy() / "Data" / "desktop.lock");
        ASSERT_TRUE(lease);
        EXPECT_EQ(migrate_legacy_root(dir.path(), std::chrono::seconds(5)), IdentityCarryOver::InUse);
        EXPECT_EQ(choose_root(dir.path()), legacy());
    }
    std::filesystem::remove(legacy() / "Data" / "desktop.lock");
    EXPECT_EQ(migrate_legacy_root(dir.path(), std::chrono::seconds(5)), IdentityCarryOver::Moved);
    EXPECT_FALSE(std::filesystem::exists(current() / "Data" / "desktop.lock"));
}

TEST_F(CarryOver, tries_the_move_every_250_ms_until_the_limit_then_fails) {
    std::filesystem::create_directory(legacy());
    int attempts = 0;
    std::chrono::milliseconds slept{0};
    CarryOverSteps steps;
    steps.rename = [&](const std::filesystem::path&, const std::filesystem::path&) {
        ++attempts;
        return std::make_error_code(std::errc::device_or_resource_busy);
    };
    steps.sleep = [&](std::chrono::milliseconds step) { slept += step; };
    EXPECT_EQ(migrate_legacy_root(dir.path(), std::chrono::seconds(5), steps), IdentityCarryOver::Failed);
    EXPECT_EQ(attempts, 21);
    EXPECT_EQ(slept, std::chrono::seconds(5));
    EXPECT_EQ(choose_root(dir.path()), legacy());
}

TEST_F(CarryOver, succeeds_on_a_later_attempt) {
    std::filesystem::create_directory(legacy());
    int attempts = 0;
    CarryOverSteps steps = real_carry_over_steps();
    auto real_rename = steps.rename;
    steps.rename = [&](const std::filesystem::path& from, const std::filesystem::path& to) {
        if (++attempts < 3) return std::make_error_code(std::errc::device_or_resource_busy);
        return real_rename(from, to);
    };
    steps.sleep = [](std::chrono::milliseconds) {};
    EXPECT_EQ(migrate_legacy_root(dir.path(), std::chrono::seconds(5), steps), IdentityCarryOver::Moved);
    EXPECT_EQ(attempts, 3);
}

TEST(CarryOverNames, are_the_log_words) {
    EXPECT_EQ(to_text(IdentityCarryOver::Fresh), "Fresh");
    EXPECT_EQ(to_text(IdentityCarryOver::InUse), "InUse");
    EXPECT_EQ(to_text(IdentityCarryOver::Both), "Both");
}

}  // namespace
}  // namespace shell
