#include "engine/src/approvals/approval.hpp"

#include <nlohmann/json.hpp>

#include "base/record/record_fields.hpp"
#include "engine/src/core/emit.hpp"
#include "engine/src/core/events.hpp"

namespace pellakin::approvals {
namespace {

constexpr record::Field<Approval> approval_fields[] = {
    {"id", &Approval::id},
    {"agentId", &Approval::agent_id},
    {"threadId", &Approval::thread_id},
    {"kind", &Approval::kind},
    {"title", &Approval::title},
    {"detail", &Approval::detail},
    {"options", &Approval::options},
    {"status", &Approval::status},
    {"answer", &Approval::answer},
    {"createdAt", &Approval::created_at},
    {"resolvedAt", &Approval::resolved_at},
};

}  // namespace

Json approval_json(const Approval& a) {
  Json o = record::to_json<Approval>(a, approval_fields);
  if (a.command_prefix) o["commandPrefix"] = *a.command_prefix;
  return o;
}

void emit_approval_event(core::Core& core, const Approval& approval) {
  core::emit_event_json(core, core::events::approval, approval_json(approval));
}

}  // namespace pellakin::approvals
