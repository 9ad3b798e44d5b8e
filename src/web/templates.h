// Page templates (Mustache). Every template under templates/ is parsed and checked once at
// start; rendering is thread-safe. The filters `size` and `dt` are sections:
// {{#size}}{{file_size}}{{/size}}, {{#dt}}{{created_at}}{{/dt}}; they escape their output.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "core/errors.h"

namespace quorvel::web {

class TemplateError : public core::Error {
  public:
    explicit TemplateError(const std::string& message)
        : core::Error(message, core::codes::internal, 500) {}
    const char* type_name() const noexcept override { return "TemplateError"; }
};

class Templates {
  public:
    // Loads and parses every templates/*.html asset; throws TemplateError naming the first
    // template that does not parse.
    Templates();
    ~Templates();
    // Renders one template with a JSON context (null and false hide sections, arrays repeat).
    // Throws TemplateError for an unknown template or a render failure.
    std::string render(const std::string& name, const nlohmann::json& context);
    bool has(const std::string& name) const;

  private:
    struct Entry;
    std::map<std::string, std::unique_ptr<Entry>> entries_;
    std::mutex mu_;  // guards re-parsing after a failed render
};

}  // namespace quorvel::web
