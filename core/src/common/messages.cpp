#include "common/messages.hpp"

namespace velmo::messages {

std::string fill_list(std::string_view text, std::initializer_list<std::string_view> args) {
    std::string out;
    auto next = args.begin();
    std::size_t from = 0;
    for (std::size_t at = text.find("{}"); at != std::string_view::npos;
         at = text.find("{}", from)) {
        out.append(text, from, at - from);
        // A text with more places than arguments keeps the rest as written.
        out.append(next != args.end() ? *next++ : text.substr(at, 2));
        from = at + 2;
    }
    out.append(text, from);
    return out;
}

}  // namespace velmo::messages
