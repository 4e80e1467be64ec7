import { test } from "node:test";
import assert from "node:assert/strict";
import { displayName, actionCount, barText } from "../src/pages/indicator_text.js";

test("names are tidied, cut at 60 and never empty", () => {
  assert.equal(displayName("   \t "), "An assistant");
  assert.equal(displayName(null), "An assistant");
  assert.equal(displayName(7), "An assistant");
  assert.equal(displayName("  Dev \n  agent "), "Dev agent");
  assert.equal(displayName("é".repeat(70)), "é".repeat(60));
});

test("counts are whole and never negative", () => {
  for (const [value, want] of [[-1, 0], ["x", 0], [2.7, 2], ["3", 3], [Infinity, 0], [null, 0], ["", 0], [0, 0]])
    assert.equal(actionCount(value), want, String(value));
  assert.equal(barText("Dev", 1), "Dev is using this computer · 1 action");
  assert.equal(barText("Dev", 0), "Dev is using this computer · 0 actions");
  assert.equal(barText("Dev", 3), "Dev is using this computer · 3 actions");
});
