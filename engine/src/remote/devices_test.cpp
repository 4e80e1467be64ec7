#include "engine/src/remote/devices.hpp"

#include <gtest/gtest.h>

#include "base/core/clock.hpp"
#include "base/crypto/sha256.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::remote {
namespace {

using pellakin::testing::TestEngine;

struct ClockPin {
  explicit ClockPin(int64_t ms) { set_test_clock_ms(ms); }
  ~ClockPin() { set_test_clock_ms(0); }
};

std::string spaced(const std::string& code) { return code.substr(0, 3) + " " + code.substr(3); }

TEST(Pairing, CodeIsStoredAsAHashAndPairsOnceWithSpacesOrHyphen) {
  TestEngine e;
  auto& db = e.db();
  auto code = start_pairing(db);
  ASSERT_TRUE(code) << code.error();
  ASSERT_EQ(code->code.size(), 6u);
  std::string stored = e.scalar("SELECT value FROM settings WHERE key = 'remote.pair'");
  EXPECT_EQ(stored.find(code->code), std::string::npos);
  EXPECT_NE(stored.find(crypto::sha256_hex(code->code)), std::string::npos);

  auto paired = remote_pair(db, spaced(code->code), "  Phone\x01  ");
  ASSERT_TRUE(paired) << paired.error();
  auto* p = std::get_if<Paired>(&*paired);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->token.size(), 43u);
  EXPECT_EQ(p->token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(e.scalar("SELECT name FROM remote_devices"), "Phone");
  EXPECT_EQ(e.scalar("SELECT token_hash FROM remote_devices"), crypto::sha256_hex(p->token));
  EXPECT_EQ(e.scalar("SELECT allow_computer FROM remote_devices"), "0");

  // Used up: the same code no longer pairs.
  auto again = remote_pair(db, code->code, "Other");
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::holds_alternative<WrongCode>(*again));
  EXPECT_EQ(e.scalar("SELECT group_concat(device_id || ':' || cmd || ':' || outcome, ',') FROM remote_audit"),
            p->device_id + ":/pair:paired,:/pair:wrong_code");

  auto hyphen = start_pairing(db);
  auto with_hyphen = remote_pair(db, hyphen->code.substr(0, 3) + "-" + hyphen->code.substr(3), "");
  ASSERT_TRUE(std::holds_alternative<Paired>(*with_hyphen));
  EXPECT_EQ(e.scalar("SELECT name FROM remote_devices ORDER BY created_at DESC, rowid DESC LIMIT 1"), "Device");
}

TEST(Pairing, WrongCodesExpiryAndDamagedRecords) {
  TestEngine e;
  auto& db = e.db();
  auto code = start_pairing(db);
  auto wrong = [&](const std::string& c) {
    auto r = remote_pair(db, c, "x");
    return r && std::holds_alternative<WrongCode>(*r);
  };
  EXPECT_TRUE(wrong("a" + code->code));
  EXPECT_TRUE(wrong(code->code + "a"));
  std::string other = code->code == "000000" ? "000001" : "000000";
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(wrong(other));
  EXPECT_NE(e.scalar("SELECT value FROM settings WHERE key = 'remote.pair'"), "<none>");
  EXPECT_TRUE(wrong(other));  // the tenth wrong code ends the code
  EXPECT_EQ(e.scalar("SELECT value FROM settings WHERE key = 'remote.pair'"), "<none>");
  EXPECT_TRUE(wrong(code->code));

  // Valid while now < expiresAt.
  ClockPin pin(1'700'000'000'000);
  auto timed = start_pairing(db);
  EXPECT_EQ(timed->expires_at, 1'700'000'600'000);
  set_test_clock_ms(timed->expires_at);
  EXPECT_TRUE(wrong(timed->code));
  EXPECT_EQ(e.scalar("SELECT value FROM settings WHERE key = 'remote.pair'"), "<none>");

  ASSERT_TRUE(db::put_setting(db, key_pair, "{broken"));
  EXPECT_TRUE(wrong("123456"));
  EXPECT_EQ(e.scalar("SELECT value FROM settings WHERE key = 'remote.pair'"), "<none>");

  // The array form is read as well.
  ASSERT_TRUE(db::put_setting(db, key_pair, R"([")" + crypto::sha256_hex("654321") + R"(",9999999999999,0])"));
  auto arr = remote_pair(db, "654321", "x");
  EXPECT_TRUE(arr && std::holds_alternative<Paired>(*arr));
}

TEST(DeviceToken, ChecksAndRefreshesLastSeenAtMostOnceAMinute) {
  TestEngine e;
  auto& db = e.db();
  ClockPin pin(1'700'000'000'000);
  auto code = start_pairing(db);
  auto paired = std::get<Paired>(*remote_pair(db, code->code, "Tablet"));

  EXPECT_FALSE(check_device_token(db, ""));
  EXPECT_FALSE(check_device_token(db, std::string(257, 'a')));
  EXPECT_FALSE(check_device_token(db, paired.token + "x"));
  EXPECT_EQ(e.scalar("SELECT last_seen_at FROM remote_devices"), "<null>");

  auto device = check_device_token(db, paired.token);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->id, paired.device_id);
  EXPECT_FALSE(device->allow_computer);
  EXPECT_EQ(e.scalar("SELECT last_seen_at FROM remote_devices"), "1700000000000");
  set_test_clock_ms(1'700'000'030'000);
  check_device_token(db, paired.token);
  EXPECT_EQ(e.scalar("SELECT last_seen_at FROM remote_devices"), "1700000000000");
  set_test_clock_ms(1'700'000'060'000);
  check_device_token(db, paired.token);
  EXPECT_EQ(e.scalar("SELECT last_seen_at FROM remote_devices"), "1700000060000");

  EXPECT_EQ(*set_paired_device_computer(db, paired.device_id, true), 1);
  EXPECT_TRUE(check_device_token(db, paired.token)->allow_computer);
  EXPECT_TRUE(device_is_active(db, paired.device_id));
  EXPECT_EQ(*revoke_paired_device(db, paired.device_id), 1);
  EXPECT_EQ(*revoke_paired_device(db, paired.device_id), 0);
  EXPECT_EQ(*revoke_paired_device(db, "unknown"), 0);
  EXPECT_FALSE(device_is_active(db, paired.device_id));
  EXPECT_FALSE(check_device_token(db, paired.token));  // the revoked row keeps its hash and never matches
  EXPECT_EQ(*set_paired_device_computer(db, paired.device_id, false), 0);
  EXPECT_TRUE(list_paired_devices(db)->empty());
}

TEST(DeviceNames, CleaningAndTimes) {
  EXPECT_EQ(clean_device_name(""), "Device");
  EXPECT_EQ(clean_device_name(" \x01\x7f\xc2\x85 "), "Device");
  EXPECT_EQ(clean_device_name(std::string(100, 'n')), std::string(64, 'n'));
  EXPECT_EQ(clean_device_name(std::string(63, ' ') + "ab"), "a");  // cut to 64 before trimming
  EXPECT_EQ(clean_pairing_code(" 12\t3-4\xe2\x80\x83" "56 "), "123456");
  EXPECT_EQ(format_device_time(std::nullopt), "never");
  EXPECT_EQ(format_device_time(0), "1970-01-01 00:00 UTC");
  EXPECT_EQ(format_device_time(1'700'000'060'000), "2023-11-14 22:14 UTC");
  EXPECT_EQ(format_device_time(-1), "1969-12-31 23:59 UTC");
  EXPECT_EQ(pairing_link("https://mac.ts.net", "012345"), "https://mac.ts.net/#pair=012345");
}

}  // namespace
}  // namespace pellakin::remote
