// Mustache rendering with a JSON context and the display filters.
#include "web/templates.h"

#include <kainjow/mustache.hpp>

#include "core/assets.h"
#include "core/format.h"
#include "core/text.h"
#include "core/timeutil.h"

namespace quorvel::web {

namespace mu = kainjow::mustache;

// Parses the template assets once at construction and renders them by name against a JSON context.
// A render turns the JSON into Mustache data, adds the filters and the partials to its top level,
// then runs the parsed template over it. The map of entries and each source text stay fixed after
// construction; just the parsed template pointer is replaced, so renders load it atomically and
// replacements take the mutex. The source is kept because partials and re-parsing read it.
struct Templates::Entry {
    std::string source;
    std::shared_ptr<mu::mustache> tmpl;  // swapped atomically after a failed render
};

namespace {

// Every character escaped here needs its entity in the table of html_unescape, or the filters
// would parse and show the entity text instead of the value.
std::string html_escape(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            case '`':
                out += "&#96;";
                break;
            case '=':
                out += "&#61;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// One pass from left to right that never rescans its output, so "&amp;lt;" becomes "&lt;" and not
// "<". An ampersand that starts no listed entity is copied as it is.
std::string html_unescape(const std::string& s) {
    static const std::pair<const char*, char> table[] = {
        {"&amp;", '&'},  {"&lt;", '<'},  {"&gt;", '>'}, {"&quot;", '"'},
        {"&#39;", '\''}, {"&#96;", '`'}, {"&#61;", '='}};
    std::string out;
    for (size_t i = 0; i < s.size();) {
        bool hit = false;
        if (s[i] == '&')
            for (auto& [ent, ch] : table) {
                size_t n = std::char_traits<char>::length(ent);
                if (s.compare(i, n, ent) == 0) {
                    out += ch;
                    i += n;
                    hit = true;
                    break;
                }
            }
        if (!hit) out += s[i++];
    }
    return out;
}

mu::data to_data(const nlohmann::json& j) {
    switch (j.type()) {
        case nlohmann::json::value_t::object: {
            mu::data d{mu::data::type::object};
            for (auto it = j.begin(); it != j.end(); ++it) d.set(it.key(), to_data(it.value()));
            return d;
        }
        case nlohmann::json::value_t::array: {
            mu::data d{mu::data::type::list};
            for (auto& e : j) d.push_back(to_data(e));
            return d;
        }
        case nlohmann::json::value_t::string:
            return mu::data(j.get<std::string>());
        case nlohmann::json::value_t::boolean:
            return mu::data(j.get<bool>() ? mu::data::type::bool_true : mu::data::type::bool_false);
        case nlohmann::json::value_t::null:
            return mu::data(mu::data::type::bool_false);
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float:
            // Numbers travel as their JSON text, so 0 arrives as the string "0" and not as false.
            return mu::data(j.dump());
        default:
            return mu::data(mu::data::type::bool_false);
    }
}

// Must run after to_data: set replaces a top-level context member named size or dt. Rendering the
// section text already escapes the value, so each filter unescapes it before parsing and escapes
// its own result once.
void add_filters(mu::data& d) {
    d.set("size", mu::lambda2{[](const std::string& text, const mu::renderer& render) {
              std::string v = core::trim(html_unescape(render(text)));
              if (v.empty()) return html_escape(core::format_size(std::nullopt));
              try {
                  size_t used = 0;
                  double n = std::stod(v, &used);
                  return html_escape(core::format_size(n));
              } catch (...) {
                  // std::stod throws on text without a leading number or out of range; the text is
                  // then shown instead of failing the page.
                  return html_escape(v);
              }
          }});
    d.set("dt", mu::lambda2{[](const std::string& text, const mu::renderer& render) {
              std::string v = core::trim(html_unescape(render(text)));
              if (v.empty()) return html_escape(core::format_dt(std::nullopt));
              auto t = core::parse_timestamp(v);
              return html_escape(t ? core::format_dt(*t) : v);
          }});
}

}  // namespace

Templates::Templates() {
    for (const std::string& path : core::asset_list("templates/")) {
        auto src = core::asset(path);
        if (!src) continue;
        auto e = std::make_unique<Entry>();
        e->source = *src;
        e->tmpl = std::make_shared<mu::mustache>(e->source);
        if (!e->tmpl->is_valid())
            throw TemplateError("Template " + path +
                                " does not parse: " + e->tmpl->error_message());
        // The escape function belongs to one mustache object, so each newly parsed one needs it
        // set again, as render does.
        e->tmpl->set_custom_escape(html_escape);
        // The key drops the folder but keeps the extension: "templates/_nav.html" is stored as
        // "_nav.html".
        entries_[path.substr(std::string("templates/").size())] = std::move(e);
    }
}

Templates::~Templates() = default;

bool Templates::has(const std::string& name) const {
    return entries_.count(name) > 0;
}

std::string Templates::render(const std::string& name, const nlohmann::json& context) {
    auto it = entries_.find(name);
    if (it == entries_.end()) throw TemplateError("No template named " + name);
    // Filters and partials are set as object members, so any other kind of context is replaced by
    // an empty object.
    mu::data d = to_data(context.is_object() ? context : nlohmann::json::object());
    add_filters(d);
    // Partials: {{> _name}} includes templates/_name.html (only names starting with "_", so
    // that context members are never shadowed).
    for (auto& [pname, entry] : entries_) {
        if (pname[0] == '_' && pname.size() > 5 && pname.substr(pname.size() - 5) == ".html") {
            const std::string* src = &entry->source;
            // The captured pointer stays valid because entries are never removed or their sources
            // changed after construction. "_nav.html" is registered as "_nav".
            d.set(pname.substr(0, pname.size() - 5), mu::partial{[src]() { return *src; }});
        }
    }
    // This local reference keeps the template alive while another thread swaps in a new one.
    std::shared_ptr<mu::mustache> tmpl = std::atomic_load(&it->second->tmpl);
    std::string out = tmpl->render(d);
    if (!tmpl->is_valid()) {
        std::string err = tmpl->error_message();
        // A failed render leaves the parsed template unusable: parse it again for later requests.
        std::lock_guard<std::mutex> lock(mu_);
        auto fresh = std::make_shared<mu::mustache>(it->second->source);
        fresh->set_custom_escape(html_escape);
        // Stored only once the escape function is set, so no other render can pick up a template
        // without it. The current request still fails.
        std::atomic_store(&it->second->tmpl, fresh);
        throw TemplateError("Rendering " + name + " failed: " + err);
    }
    return out;
}

}  // namespace quorvel::web
