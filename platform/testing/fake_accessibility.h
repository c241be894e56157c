#pragma once
// In-memory accessibility bus for unit tests: the test says which processes have an accessible,
// which field of theirs has the focus, what it holds and what is selected, and whether the bus
// answers at all.
#include "platform/accessibility.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::testing {

struct FakeField {
    accessibility::ElementId id;
    bool password = false;
    bool has_text = true;
    std::string text;  // ASCII in tests, so offsets are bytes
    std::vector<std::pair<long, long>> selections;
    long caret = 0;
    bool terminal = false;  // its role is a terminal's
};

class FakeAccessibility final : public accessibility::Accessibility {
public:
    // The process has an application on the bus with nothing focused in it.
    void add_application(pid_t pid) {
        std::lock_guard lock(mutex_);
        applications_[pid];
    }
    void focus(pid_t pid, FakeField field) {
        std::lock_guard lock(mutex_);
        applications_[pid] = std::move(field);
    }
    void remove_application(pid_t pid) {
        std::lock_guard lock(mutex_);
        applications_.erase(pid);
    }
    // A bus that stops answering: every question times out.
    void set_answering(bool answering) {
        std::lock_guard lock(mutex_);
        answering_ = answering;
    }

    base::Expected<accessibility::Focus, std::string> focused_element(pid_t pid) override {
        std::lock_guard lock(mutex_);
        if (!answering_) return base::fail(std::string("the focused element could not be read in time"));
        auto app = applications_.find(pid);
        if (app == applications_.end()) return accessibility::Focus{accessibility::FocusKind::no_accessible, {}};
        if (!app->second) return accessibility::Focus{accessibility::FocusKind::no_focused_element, {}};
        const FakeField& field = *app->second;
        return accessibility::Focus{field.password ? accessibility::FocusKind::password : accessibility::FocusKind::field,
                                    field.id, field.terminal};
    }

    base::Expected<accessibility::SelectionRead, accessibility::SelectionError> read_selection(pid_t pid) override {
        using accessibility::SelectionError;
        std::lock_guard lock(mutex_);
        if (!answering_) return base::fail(SelectionError::unanswered);
        auto app = applications_.find(pid);
        if (app == applications_.end()) return base::fail(SelectionError::no_accessible);
        if (!app->second) return base::fail(SelectionError::no_focused_element);
        const FakeField& field = *app->second;
        if (field.password) return base::fail(SelectionError::password);
        if (!field.has_text) return base::fail(SelectionError::no_text);
        if (field.selections.size() != 1) return base::fail(SelectionError::not_one_range);
        const auto [start, end] = field.selections.front();
        auto length = static_cast<std::size_t>(end - start);
        if (length > accessibility::selection_limit) length = accessibility::selection_limit;
        return accessibility::SelectionRead{field.text.substr(static_cast<std::size_t>(start), length), field.id, start, end};
    }

    std::optional<accessibility::Baseline> observe(pid_t pid, const std::string& text) override {
        std::lock_guard lock(mutex_);
        const FakeField* field = watchable(pid);
        if (!field || field->selections.size() > 1) return std::nullopt;
        auto [start, end] = field->selections.empty() ? std::pair{field->caret, field->caret} : field->selections.front();
        const std::string expected = accessibility::normalize_line_ends(
            field->text.substr(0, static_cast<std::size_t>(start)) + text + field->text.substr(static_cast<std::size_t>(end)));
        if (expected.size() > accessibility::observed_text_limit) return std::nullopt;
        if (accessibility::normalize_line_ends(field->text) == expected) return std::nullopt;
        return accessibility::Baseline{field->id, expected};
    }

    bool arrived(pid_t pid, const accessibility::Baseline& baseline) override {
        std::lock_guard lock(mutex_);
        const FakeField* field = watchable(pid);
        return field && field->id == baseline.element &&
               accessibility::normalize_line_ends(field->text) == baseline.expected;
    }

private:
    const FakeField* watchable(pid_t pid) const {
        if (!answering_) return nullptr;
        auto app = applications_.find(pid);
        if (app == applications_.end() || !app->second) return nullptr;
        const FakeField& field = *app->second;
        if (field.password || !field.has_text || field.text.size() > accessibility::observed_text_limit) return nullptr;
        return &field;
    }

    std::mutex mutex_;
    bool answering_ = true;
    std::map<pid_t, std::optional<FakeField>> applications_;
};

}  // namespace platform::testing
