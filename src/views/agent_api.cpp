// The agent API under /api/agent: pairing, the configuration poll, the inventory report, backup
// requests, job status, archive download, the delivery acknowledgement and the file return.
// Every endpoint but pairing authenticates the bearer token first; the rules live in agentsvc.
#include <filesystem>
#include <optional>
#include <string>

#include "agentsvc/agentsvc.h"
#include "core/text.h"
#include "views/views.h"

namespace quorvel::views {

namespace {

using agentsvc::AgentError;
using AgentHandler = std::function<void(web::Ctx&, store::Agent&)>;

// Reads the first capture group, so it suits only routes whose pattern captures the id there. An
// id that parse_id does not accept becomes 0.
std::int64_t route_id(const web::Ctx& ctx) {
    return core::parse_id(ctx.match(1)).value_or(0);
}

// Token check, then the endpoint; AgentError becomes the JSON error it names.
web::Handler with_agent(AgentHandler h) {
    // The endpoint is captured by value because the returned handler outlives this call. An
    // AgentError thrown by the endpoint is answered the same way as a failed token check; other
    // exceptions pass through.
    return [h](web::Ctx& ctx) {
        try {
            store::Agent agent = agentsvc::authenticate(ctx.req.get_header_value("Authorization"));
            h(ctx, agent);
        } catch (const AgentError& e) {
            ctx.json_error(e.what(), e.status());
        }
    };
}

// Takes a content reader, which with_agent's handlers do not, so it repeats the token check and
// error answer itself. The check comes before any of the body is read.
void upload(web::Ctx& ctx, const httplib::ContentReader& reader) {
    try {
        store::Agent agent = agentsvc::authenticate(ctx.req.get_header_value("Authorization"));
        const std::int64_t id = route_id(ctx);
        const std::string size_header = ctx.req.get_header_value("X-File-Size");
        std::optional<std::uint64_t> expected;
        // X-File-Size is tried first; Content-Length counts only if that header is absent or
        // malformed. With neither usable, expected stays empty.
        for (const std::string& h : {size_header, ctx.req.get_header_value("Content-Length")}) {
            // Nineteen digits at most stay below 2^64, which has twenty, so stoull cannot
            // overflow; the digit check rules out signs, spaces and its exceptions for
            // non-numbers.
            if (!expected && !h.empty() && h.size() <= 19 &&
                h.find_first_not_of("0123456789") == std::string::npos)
                expected = std::stoull(h);
        }
        auto dest = agentsvc::begin_upload(agent, id, ctx.query("error"), expected);
        // No destination means there is nothing to receive: the request is answered as a success
        // and finish_upload is not called.
        if (!dest) return ctx.json({{"ok", true}});
        std::filesystem::path part = *dest;
        // += appends to the file name without a separator, so "x.7z" is received as "x.7z.part" in
        // the same folder.
        part += ".part";
        auto received = web::receive_to_file(ctx.req, reader, part, 0);
        // An incomplete transfer ends here, before finish_upload, and the agent is told to send
        // the file again.
        if (!received) return ctx.json_error("File was truncated during transfer, try again.", 400);
        // Gets the header's text as sent, not the number parsed above.
        agentsvc::finish_upload(agent, id, *dest, *received, size_header);
        ctx.json({{"ok", true}});
    } catch (const AgentError& e) {
        ctx.json_error(e.what(), e.status());
    }
}

}  // namespace

void register_agent_api(web::App& app) {
    using web::Guard;
    // Pairing is what hands out the token, so it cannot go through with_agent and turns AgentError
    // into an answer itself.
    app.post("/api/agent/pair", Guard::none, [](web::Ctx& ctx) {
        try {
            auto p = agentsvc::pair(ctx.json_body(), ctx.remote_addr());
            ctx.json(
                {{"ok", true}, {"token", p.token}, {"agent_id", p.agent_id}, {"name", p.name}});
        } catch (const AgentError& e) {
            ctx.json_error(e.what(), e.status());
        }
    });
    // Guard::none here and below because agents have no login session; with_agent does the
    // authentication. New endpoints need that wrapper and a path under /api/agent, the prefix
    // create_app exempts from the anti-forgery check.
    app.get("/api/agent/config", Guard::none, with_agent([](web::Ctx& ctx, store::Agent& agent) {
                ctx.json(agentsvc::config(agent, ctx.req.get_header_value("X-Agent-Version")));
            }));
    app.post("/api/agent/inventory", Guard::none,
             with_agent([](web::Ctx& ctx, store::Agent& agent) {
                 ctx.json({{"ok", true}, {"count", agentsvc::inventory(agent, ctx.json_body())}});
             }));
    app.post("/api/agent/backup", Guard::none, with_agent([](web::Ctx& ctx, store::Agent& agent) {
                 auto started = agentsvc::request_backup(agent, ctx.json_body());
                 ctx.json({{"ok", true}, {"job_id", started.job_id}, {"reused", started.reused}});
             }));
    app.get(R"(/api/agent/jobs/(\d+))", Guard::none,
            with_agent([](web::Ctx& ctx, store::Agent& agent) {
                ctx.json({{"ok", true}, {"job", agentsvc::job_status(agent, route_id(ctx))}});
            }));
    app.get(R"(/api/agent/jobs/(\d+)/file)", Guard::none,
            with_agent([](web::Ctx& ctx, store::Agent& agent) {
                auto d = agentsvc::archive(agent, route_id(ctx));
                ctx.send_file(d.file, "application/x-7z-compressed", d.name);
            }));
    app.post(R"(/api/agent/jobs/(\d+)/ack)", Guard::none,
             with_agent([](web::Ctx& ctx, store::Agent& agent) {
                 agentsvc::acknowledge(agent, route_id(ctx), ctx.json_body());
                 ctx.json({{"ok", true}});
             }));
    // Repeats the download route's pattern, so change the two together.
    app.long_route(R"(/api/agent/jobs/(\d+)/file)");  // archives can take long to send
    // Registered without with_agent, since upload authenticates on its own.
    app.put_upload(R"(/api/agent/uploads/(\d+))", upload);
}

}  // namespace quorvel::views
