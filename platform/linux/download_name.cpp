// The base name offered in the save dialog for a file the page hands over. The page names it, so
// the name is cut down to one plain file name: the folder is always the user's choice.
#include "platform/shell.h"

#include <string>
#include <string_view>

namespace platform::shell {

std::string download_base_name(std::string_view suggested) {
    if (const auto slash = suggested.find_last_of("/\\"); slash != std::string_view::npos)
        suggested = suggested.substr(slash + 1);
    std::string name;
    for (const char c : suggested) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) continue;
        name += c;
    }
    // A leading dot would hide the file, and ".." names no file at all.
    const auto start = name.find_first_not_of(". ");
    name = start == std::string::npos ? std::string() : name.substr(start);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    constexpr std::size_t limit = 200;
    if (name.size() > limit) {
        std::size_t cut = limit;
        // Never in the middle of a character: back to the first byte of the one that would split.
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    return name.empty() ? std::string("download") : name;
}

}  // namespace platform::shell
