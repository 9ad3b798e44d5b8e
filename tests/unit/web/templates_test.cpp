// Page rendering: the `size` and `dt` filters, escaping, partials and concurrent renders.
#include "web/templates.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/config.h"

namespace fs = std::filesystem;
using namespace quorvel;
using Json = nlohmann::json;

namespace {

// Each test gets its own template directory on disk and an engine loaded from it. The process id
// in the directory name keeps test processes running at the same time from overwriting each
// other's files.
class TemplatesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("quorvel_tmpl_" + std::to_string(::getpid()));
        fs::create_directories(dir_ / "templates" / "sub");
        write("size.html", "{{#size}}{{n}}{{/size}}");
        write("dt.html", "{{#dt}}{{t}}{{/dt}}");
        write("escape.html",
              "{{x}}|{{{x}}}|{{#flag}}on{{/flag}}{{^flag}}off{{/flag}}|{{missing}}|{{num}}");
        write("_row.html", "<{{name}}>");
        write("list.html", "{{#items}}{{> _row}}{{/items}}");
        write("sub/nested.html", "nested {{x}}");
        core::Config cfg;
        cfg.ASSETS_DIR = dir_.string();
        // Order matters: the engine takes no path argument and loads templates in its constructor,
        // so the files and the config pointing at them must exist first.
        core::set_app_config(cfg);
        tmpl_ = std::make_unique<web::Templates>();
    }
    // The app config is process-wide, so a default one is put back before the directory it named
    // is deleted.
    void TearDown() override {
        tmpl_.reset();
        core::set_app_config(core::Config{});
        fs::remove_all(dir_);
    }
    // The temporary stream closes at the end of the statement, so the text is on disk before an
    // engine is built.
    void write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / "templates" / name) << text;
    }
    fs::path dir_;
    std::unique_ptr<web::Templates> tmpl_;
};

TEST_F(TemplatesTest, SizeFilter) {
    // The unit is picked before rounding: 1048575 is one byte short of 1 MB, so it stays in KB and
    // 1023.999 prints as 1024.0. Steps are 1024, so 5000000000 / 1024^3 = 4.66 gives 4.7 GB.
    struct Case {
        Json n;
        const char* want;
    } cases[] = {
        {nullptr, "-"},           {0, "0 B"},
        {1023, "1023 B"},         {1024, "1.0 KB"},
        {1536, "1.5 KB"},         {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},      {1099511627776LL, "1.0 TB"},
        {5000000000LL, "4.7 GB"}, {1536.0, "1.5 KB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tmpl_->render("size.html", {{"n", c.n}}), c.want) << c.n.dump();
    // An absent key must render like an explicit null.
    EXPECT_EQ(tmpl_->render("size.html", Json::object()), "-");
}

TEST_F(TemplatesTest, DtFilter) {
    EXPECT_EQ(tmpl_->render("dt.html", {{"t", "2024-03-05 14:07:09"}}), "05/03/2024 14:07");
    EXPECT_EQ(tmpl_->render("dt.html", {{"t", nullptr}}), "-");
    EXPECT_EQ(tmpl_->render("dt.html", Json::object()), "-");
    // Text that does not parse as a time passes through, but still HTML-escaped.
    EXPECT_EQ(tmpl_->render("dt.html", {{"t", "not a time <x>"}}), "not a time &lt;x&gt;");
}

TEST_F(TemplatesTest, EscapingSectionsAndPartials) {
    // Double braces also escape quotes and the equals sign, triple braces emit the raw value, and
    // the unknown key leaves an empty field.
    EXPECT_EQ(
        tmpl_->render("escape.html", {{"x", "<a href=\"x\">'&'</a>"}, {"flag", true}, {"num", 42}}),
        "&lt;a href&#61;&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;|<a href=\"x\">'&'</a>|on||42");
    EXPECT_EQ(tmpl_->render("escape.html", {{"x", ""}, {"flag", nullptr}}), "||off||");
    // The outer angle brackets are literal text in the partial; only the name is escaped.
    EXPECT_EQ(tmpl_->render("list.html", {{"items", {{{"name", "a"}}, {{"name", "<b>"}}}}}),
              "<a><&lt;b&gt;>");
    EXPECT_EQ(tmpl_->render("sub/nested.html", {{"x", 1}}), "nested 1");
    EXPECT_TRUE(tmpl_->has("list.html"));
    EXPECT_FALSE(tmpl_->has("nope.html"));
    EXPECT_THROW(tmpl_->render("nope.html", Json::object()), web::TemplateError);
}

TEST_F(TemplatesTest, ABrokenTemplateIsNamedAtLoad) {
    write("broken.html", "{{#open}} never closed");
    try {
        web::Templates t;
        ADD_FAILURE() << "a broken template loaded";
    } catch (const web::TemplateError& e) {
        EXPECT_NE(std::string(e.what()).find("broken.html"), std::string::npos) << e.what();
    }
}

// The expected text is rendered before any thread starts, and ctx is only read afterwards, so a
// mismatch points at state shared inside the engine.
TEST_F(TemplatesTest, ConcurrentRendersAgree) {
    Json ctx = {{"items", Json::array()}};
    std::string want;
    for (int i = 0; i < 50; ++i) ctx["items"].push_back({{"name", "n" + std::to_string(i)}});
    want = tmpl_->render("list.html", ctx);
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                if (tmpl_->render("list.html", ctx) != want) bad.fetch_add(1);
                if (tmpl_->render("size.html", {{"n", 1536}}) != "1.5 KB") bad.fetch_add(1);
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
