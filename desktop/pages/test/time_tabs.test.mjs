import { test } from "node:test";
import assert from "node:assert/strict";
import {
  categoryLabel, trackingWord, agentsFootnote, focusClock, focusPill, focusPlannedLine, canCompleteTask,
  focusPrefill, focusChoice, previewMinutes, grantLabel, pauseChoices, pauseText, trackingLine, browserAction,
  launcherRemedy, installedBrowsers, syncLine, mappedProject,
} from "../src/pages/time_text.js";

test("category labels: a title first, then the table, then the raw id", () => {
  assert.equal(categoryLabel({ category: "learning", title: "" }), "Learning");
  assert.equal(categoryLabel({ category: "work", title: "Deep work" }), "Deep work");
  assert.equal(categoryLabel({ category: "gardening" }), "gardening");
});

test("Today's status word and the agents' footnote", () => {
  assert.equal(trackingWord({ paused: true, capturing: true }), "Paused.");
  assert.equal(trackingWord({ paused: false, capturing: true }), "Tracking.");
  assert.equal(trackingWord({ paused: false, capturing: false }), "Starting.");
  const base = { cost_label: "API-equivalent", price_table_date: "2026-11-01" };
  assert.equal(agentsFootnote({ ...base, cost_since_ms: 0, unpriced_tokens: 0 }, "en-US"),
    "API-equivalent: list prices as of 2026-11-01, not a bill. No token usage recorded yet. Metadata only; no prompts are read.");
  const since = Date.UTC(2026, 5, 1, 12);
  assert.equal(agentsFootnote({ ...base, cost_since_ms: since, unpriced_tokens: 12345 }, "en-US"),
    `API-equivalent: list prices as of 2026-11-01, not a bill. Cost is recorded since ${new Date(since).toLocaleDateString("en-US")}; ` +
    "older imported time has no token data. 12,345 tokens of unpriced models are excluded. Metadata only; no prompts are read.");
});

test("the focus card: clock, pill, planned line and the task button", () => {
  const focus = { active: true, started_ms: 0, planned_minutes: 25, session: { task: { title: "Write" } } };
  assert.equal(focusClock(focus, 0), "25:00");
  assert.equal(focusClock(focus, 25 * 60000 + 90000), "+1:30");
  assert.equal(focusClock(focus, 25 * 60000), "+0:00");
  assert.equal(focusPill(focus), "Write");
  assert.equal(focusPill({ session: { project: { name: "Site" } } }), "Site");
  assert.equal(focusPill({ session: null }), "Focus");
  assert.equal(focusPlannedLine({ planned_minutes: 50, local_only: true, foreign: true }),
    "50 min planned · local only · started in Corvessa, left as it is");
  assert.equal(canCompleteTask(focus), true);
  assert.equal(canCompleteTask({ ...focus, foreign: true }), false);
  assert.equal(canCompleteTask({ session: { project: { name: "x" } } }), false);
});

test("the focus form's first values and its choice", () => {
  assert.deepEqual(focusPrefill({ settings: { last_focus: { planned_min: 0, task_id: "t9", project_id: "p1" } } }),
    { minutes: 25, choice: "t:t9" });
  assert.deepEqual(focusPrefill({ settings: { last_focus: { planned_min: 40, project_id: "p1" } } }),
    { minutes: 40, choice: "p:p1" });
  assert.deepEqual(focusPrefill(null), { minutes: 25, choice: "" });
  assert.deepEqual(focusChoice("t:t9"), { taskId: "t9", projectId: null });
  assert.deepEqual(focusChoice("p:p1"), { taskId: null, projectId: "p1" });
  assert.deepEqual(focusChoice(""), { taskId: null, projectId: null });
  assert.equal(previewMinutes(5), "05:00");
  assert.equal(previewMinutes(180), "180:00");
});

test("tracking: grants, pauses, status line, browsers and sync", () => {
  assert.equal(grantLabel("not_running"), "Browser is closed");
  assert.equal(grantLabel("weird"), "");
  assert.deepEqual(pauseChoices.map(pauseText), ["Pause 15 min", "Pause 30 min", "Pause 60 min", "Pause until tomorrow"]);
  assert.equal(trackingLine({ paused: true, settings: { paused_until_ms: null } }), "Paused until later.");
  const at = new Date(2026, 11, 19, 9, 5).getTime();
  assert.equal(trackingLine({ paused: true, settings: { paused_until_ms: at } }), "Paused until 09:05.");
  assert.equal(trackingLine({ paused: false, capturing: true, settings: {} }), "Tracking now.");
  assert.deepEqual(browserAction({ enabled: true, grant: "not_running" }), { text: "Allow", kind: "ask" });
  assert.deepEqual(browserAction({ enabled: true, grant: "denied" }), { text: "Open Accessibility settings", kind: "settings" });
  assert.equal(browserAction({ enabled: true, grant: "granted" }), null);
  assert.equal(browserAction({ enabled: false, grant: "denied" }), null);
  const remedy = "Safari's launcher /x.desktop stays as it is (sh starts the browser): start Safari with --f";
  assert.equal(launcherRemedy({ enabled: true, grant: "not_running", remedy }), `${remedy}.`);
  assert.equal(launcherRemedy({ enabled: true, grant: "unknown", remedy: "chrome: no launcher of it was found." }),
    "Chrome: no launcher of it was found.");
  for (const b of [{ enabled: false, grant: "not_running", remedy }, { enabled: true, grant: "granted", remedy },
    { enabled: true, grant: "not_running" }, { enabled: true, grant: "denied", remedy: " " }])
    assert.equal(launcherRemedy(b), null);
  assert.deepEqual(installedBrowsers({ browsers: [{ name: "A", installed: false, enabled: true }, { name: "B", installed: true }] })
    .map((b) => b.name), ["B"]);
  assert.equal(syncLine({ signed_in: false, last_ok_ms: 5 }), "Sign in to send.");
  assert.equal(syncLine({ signed_in: true, last_ok_ms: null, last_error: "Offline." }), "Nothing sent yet. Offline.");
  assert.equal(mappedProject(""), null);
  assert.equal(mappedProject("p1"), "p1");
});
