import { test } from "node:test";
import assert from "node:assert/strict";
import { stripKindPrefix, stepKind, effectiveKind, placeholderFor, savedMessage, failedMessage } from "../src/pages/capture_text.js";

test("a leading kind word and its colon go, any other colon stays", () => {
  for (const [text, want] of [
    ["note: idea", "idea"], ["  NOTE:idea", "idea"], ["Link:  a.io", "a.io"], ["note : idea", "note : idea"],
    ["meeting: 10:30", "meeting: 10:30"], ["idea note: x", "idea note: x"],
  ]) assert.equal(stripKindPrefix(text), want, text);
});

test("Tab walks the kinds from the effective one, wrapping both ways", () => {
  assert.equal(stepKind("task", 1), "note");
  assert.equal(stepKind("note", 1), "contact");
  assert.equal(stepKind("link", 1), "task");
  assert.equal(stepKind("task", -1), "link");
  assert.equal(effectiveKind({ kind: "note" }, "task"), "note");
  assert.equal(effectiveKind(null, "contact"), "contact");
  assert.equal(placeholderFor("note"), "Note text  @project");
});

test("messages after a save", () => {
  assert.deepEqual(savedMessage("link", { status: "saved" }), ["ok", "Saved. Short link copied."]);
  assert.deepEqual(savedMessage("task", { status: "saved" }), ["ok", "Saved"]);
  assert.deepEqual(savedMessage("link", { status: "queued", signed_in: true }), ["wait", "Queued (offline)"]);
  assert.deepEqual(savedMessage("task", { status: "queued", signed_in: false }), ["wait", "Queued (sign in to send)"]);
  assert.equal(failedMessage({ status: "failed", error: null }), "The server rejected it. See the tray to retry or discard.");
  assert.equal(failedMessage({ status: "failed", error: "Refused" }), "Refused");
});
