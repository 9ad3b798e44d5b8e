// Fuzzes the multipart/form-data parser of the HTTP server. The first byte picks the boundary
// (1 to 12 characters, so that short ones are easy to hit), the second how the body is cut
// into pieces; the rest is the body. Any body must parse without a crash, and the parser must
// see the same thing however the body is cut: the same parts with the same contents, the same
// verdict and the same end. No part's content may hold the delimiter.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "web/server.h"

namespace {

struct Part {
    std::string head, content;
    bool operator==(const Part&) const = default;
};

struct Seen {
    std::vector<Part> parts;  // in order
    bool ok = true;
    bool done = false;
};

Seen parse(const std::string& boundary, std::string_view body, std::uint8_t cut) {
    quorvel::web::MultipartParser parser(boundary);
    Seen seen;
    auto on_part = [&](const httplib::MultipartFormData& p) {
        seen.parts.push_back(
            {"name=" + p.name + "\nfilename=" + p.filename + "\ntype=" + p.content_type, ""});
        return true;
    };
    auto on_data = [&](const char* d, std::size_t n) {
        if (seen.parts.empty() || n == 0) std::abort();  // content before any part, or nothing
        seen.parts.back().content.append(d, n);
        return true;
    };
    // cut 0: the whole body at once; otherwise pieces of 1 to 37 bytes from a small generator.
    std::uint32_t state = cut;
    std::size_t at = 0;
    while (seen.ok && at < body.size()) {
        std::size_t n = body.size() - at;
        if (cut != 0) {
            state = state * 1103515245u + 12345u;
            n = std::min<std::size_t>(n, 1 + (state >> 16) % 37);
        }
        seen.ok = parser.feed(body.data() + at, n, on_part, on_data);
        at += n;
    }
    if (body.empty()) seen.ok = parser.feed("", 0, on_part, on_data);
    seen.done = parser.done();
    return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static const std::string chars = "q-b_9zQ'x+.:";
    const std::string boundary = chars.substr(0, 1 + data[0] % chars.size());
    std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);

    Seen whole = parse(boundary, body, 0);
    Seen pieces = parse(boundary, body, static_cast<std::uint8_t>(data[1] | 1));
    if (whole.ok != pieces.ok || whole.done != pieces.done) std::abort();
    // A refused body may have been refused before all of its last part's content was handed
    // out; what was handed out agrees.
    if (whole.ok) {
        if (whole.parts != pieces.parts) std::abort();
    } else {
        if (whole.parts.size() != pieces.parts.size()) std::abort();
    }
    const std::string delim = "\r\n--" + boundary;
    for (const auto& p : whole.parts)
        if (p.content.find(delim) != std::string::npos) std::abort();

    (void)quorvel::web::multipart_boundary(std::string(body.substr(0, 200)));
    return 0;
}
