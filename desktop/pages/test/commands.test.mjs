import { test } from "node:test";
import assert from "node:assert/strict";
import { makeCommands, commandArgs, captureKinds } from "../src/shared/commands.js";

function recorder() {
  const calls = [];
  const commands = makeCommands((command, args) => {
    calls.push([command, args]);
    return Promise.resolve({ command });
  });
  return { calls, commands };
}

test("wrappers send their parameters as the argument keys, in order", async () => {
  const { calls, commands } = recorder();
  const cases = [
    [() => commands.timeSetBrowser("com.example.browser", true), "time_set_browser", { bundle: "com.example.browser", on: true }],
    [() => commands.focusStart("t1", "p1", 25), "focus_start", { taskId: "t1", projectId: "p1", plannedMinutes: 25 }],
    [() => commands.voiceSave("hi", "T", null, "en", "s"), "voice_save",
      { text: "hi", title: "T", projectId: null, language: "en", scope: "s" }],
    [() => commands.listProjects(false), "list_projects", { refresh: false }],
    [() => commands.capture("buy milk", "task"), "capture", { text: "buy milk", kind: "task" }],
    // "Don't send": the project is null, never an empty text or a missing key.
    [() => commands.timeSetProjectMap("site:example.org", null), "time_set_project_map", { key: "site:example.org", projectId: null }],
    [() => commands.timeSetProjectMap("site:example.org"), "time_set_project_map", { key: "site:example.org", projectId: null }],
    // No arguments: an empty object, not a missing one.
    [() => commands.openMain(), "open_main", {}],
    [() => commands.devSitesStatus(), "dev_sites_status", {}],
  ];
  for (const [run, command, args] of cases) {
    assert.deepEqual(await run(), { command });
    const [name, sent] = calls.at(-1);
    assert.equal(name, command);
    assert.deepEqual(sent, args);
    assert.deepEqual(Object.keys(sent), Object.keys(args));
  }
});

test("the wrapper table covers the pages' commands and nothing of other windows", () => {
  const { commands } = recorder();
  assert.equal(Object.keys(commandArgs).length, 56);
  assert.equal(typeof commands.timeSetSupportPresence, "function");
  for (const other of ["deployCommandList", "computerStopNow", "videoStatus"]) assert.equal(commands[other], undefined);
  assert.deepEqual(captureKinds, ["task", "note", "contact", "link"]);
});

test("a failed call rejects with the hub's sentence", async () => {
  const commands = makeCommands(() => Promise.reject("Command open_main not allowed by ACL"));
  await assert.rejects(commands.openMain(), (e) => e === "Command open_main not allowed by ACL");
});
