import { test } from "node:test";
import assert from "node:assert/strict";
import {
  formFromFolder, saveArguments, initialAnswers, answersStarted, answersCallFailed, answersTimedOut, answersEvent,
} from "../src/pages/deploy_text.js";

test("a saved command fills the form, and the save sends what the form holds", () => {
  const folder = { id: "f1", command: ["/opt/deploy/run", "production", "--yes"], env: ["TOKEN"], protect: ["/opt/cfg"] };
  const form = formFromFolder(folder);
  assert.equal(form.program, "/opt/deploy/run");
  assert.equal(form.args, "production\n--yes");
  assert.equal(form.extra, true);
  // A saved variable left empty keeps its value (null); an unsaved row without a value is not sent.
  form.vars.push({ name: " NEW ", value: "", saved: false }, { name: "KEY", value: "s3cret", saved: false });
  assert.deepEqual(saveArguments(folder, form), {
    folderId: "f1", program: "/opt/deploy/run", arguments: ["production", "--yes"],
    variables: [{ name: "TOKEN", value: null }, { name: "KEY", value: "s3cret" }], protect: ["/opt/cfg"],
  });
  // Without variables offered, both are null.
  const bare = { id: "f2", command: null, env: null, protect: [] };
  const bareForm = formFromFolder(bare);
  assert.equal(bareForm.extra, false);
  bareForm.program = "/bin/x";
  assert.deepEqual(saveArguments(bare, bareForm), { folderId: "f2", program: "/bin/x", arguments: [""], variables: null, protect: null });
});

test("answers go to the busy folder; after a wait ran out the late answer is dropped", () => {
  let s = answersStarted(initialAnswers(), "f1");
  assert.equal(s.busy, "f1");
  s = answersEvent(s, { ok: true, message: "" });
  assert.deepEqual([s.busy, s.notes.f1], [null, { ok: true, text: "Done." }]);

  s = answersStarted(s, "f1");
  assert.equal(s.notes.f1, undefined);
  s = answersEvent(s, { ok: false, message: "" });
  assert.deepEqual(s.notes.f1, { ok: false, text: "The deploy command was not saved." });

  // The wait runs out: no note, and the answer that comes later is not read as GitHub's.
  s = answersStarted(s, "f2");
  s = answersTimedOut(s, "f2", s.wait);
  assert.equal(s.busy, null);
  assert.equal(s.notes.f2, undefined);
  s = answersEvent(s, { ok: false, message: "Late verdict" });
  assert.equal(s.github, null);
  // With nothing owed, an answer is the GitHub step's.
  s = answersEvent(s, { ok: false, message: "GitHub said no" });
  assert.equal(s.github, "GitHub said no");
  s = answersEvent(s, { ok: true, message: "" });
  assert.equal(s.github, null);

  // A late timer of an earlier wait does not end a newer one; a failed call ends it with its text.
  s = answersStarted(s, "f3");
  const first = s.wait;
  s = answersStarted(s, "f3");
  assert.equal(answersTimedOut(s, "f3", first).busy, "f3");
  s = answersCallFailed(s, "f3", "Not allowed here.");
  assert.deepEqual([s.busy, s.notes.f3], [null, { ok: false, text: "Not allowed here." }]);
});
