#pragma once
// An in-memory webview shell for unit tests: windows remember what was asked of them, posted work
// waits until the test runs it, and the test plays the pages (requests, invocations, loads).
#include "platform/shell.h"

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace platform::testing {

class FakeWindow final : public shell::Window {
public:
    explicit FakeWindow(shell::WindowOptions options) : options_(std::move(options)), url_(options_.url) {
        visible_ = options_.visible;
    }

    const std::string& label() const override { return options_.label; }
    std::string current_url() const override { return url_; }
    void show() override { calls.push_back("show"), visible_ = true; }
    void hide() override { calls.push_back("hide"), visible_ = false; }
    void unminimize() override { calls.push_back("unminimize"); }
    void minimize() override { calls.push_back("minimize"); }
    void maximize() override { calls.push_back("maximize"), maximized = true; }
    void unmaximize() override { calls.push_back("unmaximize"), maximized = false; }
    void request_close() override { calls.push_back("request_close"); }
    void focus() override { calls.push_back("focus"); }
    bool is_visible() const override { return visible_; }
    bool is_maximized() const override { return maximized; }
    void move(int x, int y) override {
        calls.push_back("move " + std::to_string(x) + " " + std::to_string(y));
        outer.x = x, outer.y = y;
    }
    std::optional<shell::Rect> outer_rect() const override { return has_outer ? std::optional(outer) : std::nullopt; }
    std::optional<shell::Size> inner_size() const override { return inner; }
    std::optional<shell::Rect> monitor_area() const override { return monitor; }
    void reload() override { calls.push_back("reload"); }
    void begin_drag() override { calls.push_back("begin_drag"); }
    void set_size(int width, int height) override {
        calls.push_back("set_size " + std::to_string(width) + " " + std::to_string(height));
        outer.width = width, outer.height = height;
    }
    void destroy() override {
        calls.push_back("destroy");
        destroyed = true;
    }
    bool is_minimized() const override { return minimized; }
    bool set_background(shell::Color color) override {
        calls.push_back("set_background");
        background = color;
        return !refuse_surface;
    }
    bool set_shape(const std::vector<shell::Rect>& region) override {
        calls.push_back("set_shape");
        shape = region;
        return !refuse_surface;
    }
    bool raise_above() override {
        calls.push_back("raise_above");
        return native.has_value();
    }
    std::optional<std::uint64_t> native_id() const override { return native; }
    double scale() const override { return window_scale; }
    bool webview_presenting() const override { return presenting; }
    void present_focused() override {
        calls.push_back("present_focused");
        visible_ = true;
    }
    void emit(std::string_view event, std::string_view payload_json) override {
        emitted.emplace_back(std::string(event), std::string(payload_json));
    }
    void evaluate(std::string body, std::function<void(base::Expected<std::string, std::string>)> done) override {
        evaluated.push_back(std::move(body));
        done(std::string("null"));
    }

    const shell::WindowOptions& options() const { return options_; }
    // Plays the top document navigating as the web view asks the guard: before the request, then
    // when the answer arrives. True when the guard let it through both times.
    bool navigate(std::string url) {
        using Document = shell::Navigation::Document;
        const auto& guard = options_.navigation_guard;
        if (guard && (!guard({url, Document::unknown}) || !guard({url, Document::top}))) return false;
        url_ = std::move(url);
        return true;
    }
    void set_url(std::string url) { url_ = std::move(url); }
    // Plays the page handing over a file at `url`, the save ending as `end`: false when the window
    // does not take the address as a download (it is then a navigation for the guard).
    bool download(const std::string& url, const shell::DownloadEnd& end) {
        const auto& downloads = options_.downloads;
        if (!downloads.accepts || !downloads.accepts(url)) return false;
        if (downloads.ended) downloads.ended(end);
        return true;
    }

    std::vector<std::string> calls;
    std::vector<std::pair<std::string, std::string>> emitted;
    std::vector<std::string> evaluated;
    bool maximized = false;
    bool has_outer = false;
    shell::Rect outer;
    std::optional<shell::Size> inner;
    std::optional<shell::Rect> monitor;
    bool destroyed = false;
    bool minimized = false;
    bool refuse_surface = false;  // set_background and set_shape fail
    bool presenting = true;
    double window_scale = 1.0;
    std::optional<std::uint64_t> native = 0x4000001;
    std::optional<shell::Color> background;
    std::vector<shell::Rect> shape;

private:
    shell::WindowOptions options_;
    std::string url_;
    bool visible_ = false;
};

class FakeApplication final : public shell::Application {
public:
    explicit FakeApplication(shell::Handlers handlers = {}) : handlers(std::move(handlers)) {}

    void post(std::function<void()> work) override {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(work));
    }
    void quit(int exit_code) override {
        std::lock_guard lock(mutex_);
        if (!exit_code_) exit_code_ = exit_code;
    }
    base::Expected<shell::Window*, std::string> create_window(shell::WindowOptions options) override {
        if (refused_labels.count(options.label)) return base::fail(std::string("The window could not be created."));
        if (windows_.count(options.label)) return base::fail(std::string("A window with that label exists."));
        created_order.push_back(options.label);
        auto window = std::make_unique<FakeWindow>(std::move(options));
        auto* raw = window.get();
        windows_.emplace(raw->label(), std::move(window));
        return raw;
    }
    shell::Window* find_window(std::string_view label) override { return window(label); }
    std::vector<shell::Monitor> monitors() override { return monitor_list; }
    std::optional<shell::Monitor> monitor_at(shell::Point point) override {
        for (const auto& monitor : monitor_list) {
            const auto& g = monitor.geometry;
            if (point.x >= g.x && point.y >= g.y && point.x < g.x + g.width && point.y < g.y + g.height) return monitor;
        }
        return std::nullopt;
    }
    std::optional<shell::Monitor> primary_monitor() override {
        for (const auto& monitor : monitor_list)
            if (monitor.primary) return monitor;
        return std::nullopt;
    }
    std::optional<shell::Point> pointer() override { return pointer_at; }
    // The display, for a test to set.
    std::vector<shell::Monitor> monitor_list;
    std::optional<shell::Point> pointer_at;
    // Answers from the main loop, as the real dialog does, with what `file_dialog` gives (nothing:
    // closed) when the posted work runs; every request is kept in `file_requests`.
    void pick_file(shell::FileFilter filter, std::function<void(std::optional<shell::FileChoice>)> done) override {
        post([this, filter = std::move(filter), done = std::move(done)] {
            {
                std::lock_guard lock(mutex_);
                file_requests.push_back(filter);
            }
            done(file_dialog ? file_dialog(filter) : std::nullopt);
        });
    }
    int run(std::function<void()> on_start) override {
        if (on_start) on_start();
        run_posted();
        return exit_code().value_or(0);
    }

    // The window system finished destroying a window: its label is free again. Pointers to it end.
    void remove_window(std::string_view label) { windows_.erase(std::string(label)); }

    FakeWindow* window(std::string_view label) {
        auto found = windows_.find(std::string(label));
        return found == windows_.end() ? nullptr : found->second.get();
    }
    // Runs the posted work, including work that this posts, until none is left.
    std::size_t run_posted() {
        std::size_t count = 0;
        for (;;) {
            std::function<void()> work;
            {
                std::lock_guard lock(mutex_);
                if (posted_.empty()) return count;
                work = std::move(posted_.front());
                posted_.pop_front();
            }
            work();
            ++count;
        }
    }
    std::optional<int> exit_code() const {
        std::lock_guard lock(mutex_);
        return exit_code_;
    }

    shell::Handlers handlers;
    std::function<std::optional<shell::FileChoice>(const shell::FileFilter&)> file_dialog;
    std::vector<shell::FileFilter> file_requests;
    std::set<std::string> refused_labels;
    std::vector<std::string> created_order;

private:
    mutable std::mutex mutex_;
    std::deque<std::function<void()>> posted_;
    std::optional<int> exit_code_;
    std::map<std::string, std::unique_ptr<FakeWindow>> windows_;
};

// Collects what a responder or an invoke reply was given.
struct CapturedResponse {
    bool answered = false;
    std::optional<shell::ResourceResponse> response;
};

class CapturingResponseSink final : public shell::Responder::Sink {
public:
    explicit CapturingResponseSink(std::shared_ptr<CapturedResponse> out) : out_(std::move(out)) {}
    void finish(std::optional<shell::ResourceResponse> response) override {
        out_->response = std::move(response);
        out_->answered = true;
    }

private:
    std::shared_ptr<CapturedResponse> out_;
};

struct CapturedReply {
    bool settled = false;
    bool ok = false;
    std::string text;
};

class CapturingReplySink final : public shell::InvokeReply::Sink {
public:
    explicit CapturingReplySink(std::shared_ptr<CapturedReply> out) : out_(std::move(out)) {}
    void settle(bool ok, std::string text) override {
        out_->ok = ok;
        out_->text = std::move(text);
        out_->settled = true;
    }

private:
    std::shared_ptr<CapturedReply> out_;
};

// A request body handed over whole, in chunks of the given sizes.
class FixedRequestBody final : public shell::RequestBody {
public:
    explicit FixedRequestBody(std::vector<std::string> chunks = {}, bool fail_at_end = false)
        : chunks_(std::move(chunks)), fail_at_end_(fail_at_end) {}
    void read(std::function<void(shell::BodyChunk)> done) override {
        std::unique_lock lock(mutex_);
        if (next_ < chunks_.size()) {
            auto bytes = chunks_[next_++];
            lock.unlock();
            done({shell::BodyChunk::Kind::data, std::move(bytes)});
            return;
        }
        lock.unlock();
        if (fail_at_end_)
            done({shell::BodyChunk::Kind::error, "the page went away"});
        else
            done({shell::BodyChunk::Kind::end, {}});
    }

private:
    std::mutex mutex_;
    std::vector<std::string> chunks_;
    std::size_t next_ = 0;
    bool fail_at_end_ = false;
};

}  // namespace platform::testing
