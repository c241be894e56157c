#pragma once
// What the local workers share around their HTTP side: their command line of `NAME VALUE`
// options and bare switches, their standard-error lines, and their loopback listener.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace worker_common {

// The options a worker accepts, each at most once in any order. A name that was not declared,
// or an option whose value is missing, refuses the whole line; what the values must be is the
// worker's own check after parsing.
class CommandLine {
public:
    CommandLine& text(std::string name, std::string& into);
    // The value's leading digits (as atol reads them; 0 when there are none).
    CommandLine& number(std::string name, long& into);
    // An option whose value this worker does not use.
    CommandLine& unused(std::string name);
    // A switch without a value; sets `into`.
    CommandLine& flag(std::string name, bool& into);
    // A switch without a value that changes nothing here.
    CommandLine& unused_flag(std::string name);

    bool parse(int argc, char** argv) const;

private:
    struct Option {
        std::string name;
        bool takes_value = true;
        std::function<void(const std::string& value)> apply;
    };
    std::vector<Option> options_;
};

// One line on standard error, written at once.
void log_line(std::string_view line);

// A socket listening on `host` (a 127.0.0.0/8 address) and `port` (0: any free port), or -1.
int listen_loopback(const std::string& host, long port);
// The port a listening socket is bound to, or -1.
int bound_port(int listener);

}  // namespace worker_common
