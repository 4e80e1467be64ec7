// Deliveries to webhooks over a real engine database: both signature schemes, the receipts of
// delivery ids, and what each kind of target gets.
#include "engine/src/automation/webhook_delivery.hpp"
#include "engine/src/automation/webhook_signature.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/core/hex.hpp"
#include "base/crypto/base64.hpp"
#include "base/crypto/hmac.hpp"
#include "base/text/utf8.hpp"
#include "engine/testing/routine_fixture.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::automation {
namespace {

constexpr int64_t kNowS = 1'700'000'000;

std::string raw_hmac(std::string_view key, std::string_view message) {
  auto d = crypto::hmac_sha256(key, message);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}
std::string own_signature(std::string_view secret, std::string_view message) {
  return "sha256=" + hex_lower(raw_hmac(secret, message));
}
std::string standard_piece(std::string_view key, std::string_view id, int64_t ts, std::string_view body) {
  return "v1," + crypto::base64_encode(raw_hmac(key, fmt::format("{}.{}.{}", id, ts, body)));
}

class Delivery : public ::testing::Test {
 protected:
  void SetUp() override {
    routine = add_ada_with_routine(engine, "check");
    Json nodes = Json::array({Json{{"id", "t"}, {"kind", "trigger"}, {"config", {{"mode", "webhook"}}}},
                              Json{{"id", "d"}, {"kind", "delay"}, {"config", {{"minutes", 60}}}}});
    Json edges = Json::array({Json{{"id", "e"}, {"from", "t"}, {"to", "d"}, {"label", ""}}});
    workflow = json::parse(engine.call("save_workflow", json::write(Json{{"name", "w"}, {"enabled", true},
                                                                          {"nodes", nodes}, {"edges", edges}}))
                               .value())
                   .value()["id"]
                   .get<int64_t>();
  }
  // A row as an older engine or a hand would write it: the secret in the row itself.
  Webhook hook(std::string kind, std::string target, std::optional<std::string> secret = std::nullopt) {
    const std::string token = "tok" + std::to_string(++made);
    engine.exec_args("INSERT INTO webhooks (name, target_kind, target_id, route_token, secret, created_at) "
                     "VALUES ('h', ?1, ?2, ?3, ?4, 1)",
                     kind, target, token, secret);
    return Webhook{std::stoll(engine.scalar("SELECT max(id) FROM webhooks")), kind, target, token, secret};
  }
  AutomationReply deliver(const Webhook& w, const SignatureHeaders& h, std::string_view body, bool require = false) {
    return verify_webhook_delivery_at(*engine.core(), w, h, body, require, kNowS * 1000 + 400);
  }
  std::string answer(const AutomationReply& r) { return fmt::format("{} {}", r.status, r.body); }
  std::string task_prompt(const AutomationReply& r) {
    auto id = json::parse(r.body).value().value("taskId", int64_t{-1});
    return engine.scalar("SELECT prompt FROM tasks WHERE id = ?1", id);
  }

  pellakin::testing::TestEngine engine;
  int64_t routine = 0, workflow = 0;
  int made = 0;
};

TEST_F(Delivery, OwnSchemeChecksTheHexSignatureAndItsTimestamp) {
  const Webhook w = hook("agent", "a1", "k3y");
  const std::string body = "ping";
  auto signed_at = [&](int64_t ts) {
    SignatureHeaders h;
    h.own_timestamp = std::to_string(ts);
    h.own_signature = own_signature("k3y", fmt::format("{}.{}", ts, body));
    return h;
  };
  SignatureHeaders upper = signed_at(kNowS);
  upper.own_signature = "sha256=" + text::ascii_upper(upper.own_signature->substr(7));
  SignatureHeaders upper_prefix = signed_at(kNowS);
  upper_prefix.own_signature = "SHA256=" + upper_prefix.own_signature->substr(7);
  SignatureHeaders wrong = signed_at(kNowS);
  wrong.own_signature = own_signature("other", fmt::format("{}.{}", kNowS, body));
  SignatureHeaders bodyless;
  bodyless.own_signature = own_signature("k3y", body);
  SignatureHeaders unreadable_time = signed_at(kNowS);
  unreadable_time.own_timestamp = "soon";
  unreadable_time.own_signature = own_signature("k3y", "soon." + body);

  const std::pair<SignatureHeaders, int> cases[] = {
      {signed_at(kNowS), 200},
      {signed_at(kNowS - 300), 200},
      {signed_at(kNowS + 300), 200},
      {signed_at(kNowS - 301), 401},
      {signed_at(kNowS + 301), 401},
      {upper, 200},
      {upper_prefix, 401},
      {wrong, 401},
      {bodyless, 200},  // no timestamp: no age check locally
      {unreadable_time, 401},
      {SignatureHeaders{}, 401},
  };
  for (const auto& [h, status] : cases) {
    EXPECT_EQ(deliver(w, h, body).status, status) << h.own_signature.value_or("") << " @" << h.own_timestamp.value_or("");
  }
  EXPECT_EQ(answer(deliver(w, signed_at(kNowS - 301), body)), "401 {\"error\":\"Stale signature\"}");
  EXPECT_EQ(answer(deliver(w, wrong, body)), "401 {\"error\":\"Missing or invalid signature\"}");
  EXPECT_EQ(answer(deliver(w, bodyless, body, true)), "401 {\"error\":\"Missing or invalid signature\"}")
      << "the public path asks for a timestamp or the standard header first";
  EXPECT_EQ(engine.scalar("SELECT last_hit_at IS NULL FROM webhooks WHERE id = ?1", hook("agent", "a1", "x").id), "1");

  // Without a secret nothing is checked; a body that is not UTF-8 is refused after the signature.
  const Webhook open = hook("agent", "a1");
  EXPECT_EQ(deliver(open, wrong, "hi").status, 200);
  SignatureHeaders binary;
  binary.own_signature = own_signature("k3y", "\xff\xfe");
  EXPECT_EQ(answer(deliver(w, binary, "\xff\xfe")), "400 {\"error\":\"Body must be UTF-8\"}");
}

TEST_F(Delivery, StandardSchemeTakesAnyMatchingV1PieceAndItsKeyForms) {
  const std::string key_bytes = "sixteen byte key";
  const std::string whsec = "whsec_" + crypto::base64_encode(key_bytes);
  const std::string body = "{\"n\":1}";
  auto headers = [&](std::string signature, int64_t ts = kNowS) {
    SignatureHeaders h;
    h.standard_id = "msg_1";
    h.standard_timestamp = std::to_string(ts);
    h.standard_signature = std::move(signature);
    return h;
  };
  const Webhook w = hook("agent", "a1", whsec);
  const std::string good = standard_piece(key_bytes, "msg_1", kNowS, body);
  const std::string bad = standard_piece("nope", "msg_1", kNowS, body);
  SignatureHeaders no_id = headers(good);
  no_id.standard_id.reset();
  SignatureHeaders with_own = headers(good);
  with_own.own_signature = "sha256=00";  // the standard header wins
  const std::pair<SignatureHeaders, std::string> cases[] = {
      {headers(good), "200"},
      {headers("v0,abc " + good), "200"},
      {headers(bad + " " + good), "200"},
      {headers("v1,!!! " + good), "200"},
      {headers(bad), "401 {\"error\":\"Missing or invalid signature\"}"},
      {headers("v2," + good.substr(3)), "401 {\"error\":\"Missing or invalid signature\"}"},
      {headers(standard_piece(key_bytes, "msg_1", kNowS - 301, body), kNowS - 301), "401 {\"error\":\"Stale signature\"}"},
      {headers(standard_piece(key_bytes, "msg_1", kNowS + 300, body), kNowS + 300), "200"},
      {no_id, "401 {\"error\":\"Missing or invalid signature\"}"},
      {with_own, "200"},
  };
  // The signature is checked before the receipt, so a repeat of the id answers 200 only when signed.
  for (const auto& [h, want] : cases) {
    AutomationReply r = deliver(w, h, body);
    EXPECT_EQ(want == "200" ? std::to_string(r.status) : answer(r), want) << h.standard_signature.value_or("");
  }

  // A prefixed secret whose rest is no Base64 keys with its whole text; so does an unprefixed one.
  EXPECT_EQ(standard_signing_key("whsec_not base64!"), "whsec_not base64!");
  EXPECT_EQ(standard_signing_key("plain"), "plain");
  EXPECT_EQ(standard_signing_key(whsec), key_bytes);
  const Webhook odd = hook("agent", "a1", "whsec_???");
  SignatureHeaders h = headers(standard_piece("whsec_???", "id-odd", kNowS, body));
  h.standard_id = "id-odd";
  EXPECT_EQ(deliver(odd, h, body).status, 200);
}

TEST_F(Delivery, RepeatedIdsAreAnsweredOnceAndFailedDispatchesLeaveNoReceipt) {
  const Webhook w = hook("routine", std::to_string(routine));
  SignatureHeaders h;
  h.standard_id = "evt-1";
  AutomationReply first = deliver(w, h, "");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_TRUE(json::parse(first.body).value().contains("taskId"));
  EXPECT_EQ(answer(deliver(w, h, "")), "200 {\"duplicate\":true}");
  EXPECT_EQ(engine.scalar("SELECT outcome || ': ' || reason FROM routine_runs WHERE routine_id = ?1 AND source = "
                          "'webhook' AND outcome IS NOT NULL",
                          routine),
            "ignored: Duplicate delivery");
  EXPECT_EQ(engine.scalar("SELECT count(*) FROM webhook_receipts WHERE webhook_id = ?1", w.id), "1");

  // A payload while a run waits in the queue is refused and leaves no receipt.
  SignatureHeaders second;
  second.own_delivery = "  evt-2 ";
  EXPECT_EQ(answer(deliver(w, second, "data")), "409 {\"error\":\"Routine already has a queued run\"}");
  engine.exec("UPDATE tasks SET status = 'done'");
  ASSERT_TRUE(engine.call("set_routine_enabled", json::write(Json{{"id", routine}, {"enabled", false}})));
  EXPECT_EQ(answer(deliver(w, second, "data")), "409 {\"error\":\"Routine is disabled\"}");
  EXPECT_EQ(engine.scalar("SELECT count(*) FROM webhook_receipts WHERE delivery_id = 'evt-2'"), "0");
  ASSERT_TRUE(engine.call("set_routine_enabled", json::write(Json{{"id", routine}, {"enabled", true}})));
  AutomationReply retried = deliver(w, second, "data");
  ASSERT_EQ(retried.status, 200) << retried.body;
  EXPECT_NE(task_prompt(retried).find("(from webhook)"), std::string::npos) << task_prompt(retried);

  SignatureHeaders long_id;
  long_id.own_delivery = std::string(201, 'i');
  EXPECT_EQ(answer(deliver(w, long_id, "")), "400 {\"error\":\"Delivery id is too long\"}");
  long_id.own_delivery = std::string(200, 'i');
  engine.exec("UPDATE tasks SET status = 'done'");
  EXPECT_EQ(deliver(w, long_id, "").status, 200);
  SignatureHeaders spaces;
  spaces.standard_id = "   ";
  EXPECT_NE(deliver(w, spaces, "").body, "{\"duplicate\":true}");
  EXPECT_NE(deliver(w, spaces, "").body, "{\"duplicate\":true}") << "an id of spaces is no id";
}

TEST_F(Delivery, ARepeatWhileTheFirstIsDispatchedIsNotAcknowledged) {
  core::Core& core = *engine.core();
  const int64_t a = hook("agent", "a1").id, b = hook("agent", "a1").id;
  EXPECT_EQ(claim_delivery_receipt(core, a, "d", 1000).value(), DeliveryReceipt::fresh);
  EXPECT_EQ(claim_delivery_receipt(core, a, "d", 1001).value(), DeliveryReceipt::in_flight);
  EXPECT_EQ(claim_delivery_receipt(core, b, "d", 1001).value(), DeliveryReceipt::fresh) << "per webhook";
  finish_delivery_receipt(core, a, "d", false);
  EXPECT_EQ(claim_delivery_receipt(core, a, "d", 1002).value(), DeliveryReceipt::fresh) << "a failure may be retried";
  finish_delivery_receipt(core, a, "d", true);
  EXPECT_EQ(claim_delivery_receipt(core, a, "d", 1003).value(), DeliveryReceipt::seen);
  // Seven days on, the receipt is pruned and the id counts as new.
  EXPECT_EQ(claim_delivery_receipt(core, a, "d", 1002 + kReceiptKeepMs + 1).value(), DeliveryReceipt::fresh);
  finish_delivery_receipt(core, a, "d", true);
  finish_delivery_receipt(core, b, "d", true);
}

TEST_F(Delivery, EachTargetGetsTheBodyItsWay) {
  // A workflow: the body is the run's input; an empty body gives none.
  const Webhook flow = hook("workflow", std::to_string(workflow));
  AutomationReply run = deliver(flow, {}, "order #7");
  ASSERT_EQ(run.status, 200) << run.body;
  const int64_t run_id = json::parse(run.body).value()["runId"].get<int64_t>();
  EXPECT_EQ(run.body, fmt::format("{{\"runId\":{}}}", run_id));
  EXPECT_EQ(engine.scalar("SELECT input FROM workflow_runs WHERE id = ?1", run_id), "order #7");
  AutomationReply bare = deliver(flow, {}, "");
  EXPECT_EQ(engine.scalar("SELECT input FROM workflow_runs WHERE id = ?1",
                          json::parse(bare.body).value()["runId"].get<int64_t>()),
            "");
  engine.exec_args("UPDATE workflows SET enabled = 0 WHERE id = ?1", workflow);
  EXPECT_EQ(answer(deliver(flow, {}, "x")), "409 {\"error\":\"Workflow is disabled\"}");

  // An agent: a string waitId wakes that wait with the payload's compact JSON; anything else is
  // a message, fenced as data from outside.
  engine.exec("INSERT INTO waits (id, agent_id, note, request_text, created_at) VALUES ('w-1', 'a1', 'n', '', 1)");
  const Webhook agent = hook("agent", "a1");
  AutomationReply woke = deliver(agent, {}, R"({"waitId":"w-1","payload":{"b": [1, 2]}})");
  ASSERT_EQ(woke.status, 200) << woke.body;
  EXPECT_NE(task_prompt(woke).find("[wait w-1]"), std::string::npos);
  EXPECT_NE(task_prompt(woke).find("\n{\"b\":[1,2]}\n"), std::string::npos) << task_prompt(woke);
  AutomationReply numbered = deliver(agent, {}, R"({"waitId":5})");
  ASSERT_EQ(numbered.status, 200) << numbered.body;
  const std::string message = task_prompt(numbered);
  EXPECT_NE(message.find("(from webhook)"), std::string::npos) << message;
  EXPECT_NE(message.find("\n{\"waitId\":5}\n"), std::string::npos) << message;
  EXPECT_EQ(message.find("[wait"), std::string::npos);
  EXPECT_EQ(answer(deliver(agent, {}, "  ")), "400 {\"error\":\"content must not be blank\"}");
  EXPECT_EQ(answer(deliver(hook("agent", "gone"), {}, "hi")), "404 {\"error\":\"Unknown agent\"}");

  // Vanished or unreadable targets are unknown, and the hit is still stamped.
  const Webhook lost = hook("routine", "999");
  EXPECT_EQ(answer(deliver(lost, {}, "")), "404 {\"error\":\"Unknown target\"}");
  EXPECT_EQ(engine.scalar("SELECT last_hit_at IS NOT NULL FROM webhooks WHERE id = ?1", lost.id), "1");
  EXPECT_EQ(answer(deliver(hook("routine", " 1"), {}, "")), "404 {\"error\":\"Unknown target\"}");
  EXPECT_EQ(answer(deliver(hook("channel", "1"), {}, "")), "404 {\"error\":\"Unknown target\"}");
}

}  // namespace
}  // namespace pellakin::automation
