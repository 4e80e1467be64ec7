import { test } from "node:test";
import assert from "node:assert/strict";
import {
  isNewDraft, draftMark, transcriptHeading, levelShare, modelLine, modelButton, downloadLine, chosenModel,
  settingsWith, saveArguments, saveMessage, saveClears, maxMinutes, whisperLanguages, changeVoiceSettings,
} from "../src/pages/voice_text.js";

const models = [
  { id: "big", label: "Big", size: 1200000000, installed: true, partial: 0, engine: "parakeet" },
  { id: "mid", label: "Mid", size: 640000000, installed: false, partial: 0, engine: "whisper" },
  { id: "low", label: "Low", size: 640000000, installed: false, partial: 320000000, engine: "whisper" },
];

test("model rows: sizes, state and the one button", () => {
  assert.deepEqual(models.map(modelLine),
    ["1.20 GB · installed", "640 MB · not downloaded", "640 MB · 320 MB downloaded"]);
  const idle = { phase: "idle", downloading: null };
  assert.deepEqual(models.map((m) => modelButton(m, idle).text), ["Delete", "Download", "Resume"]);
  const busy = { phase: "transcribing", downloading: { model: "low", done: 320000000, total: 640000000 } };
  assert.deepEqual(models.map((m) => modelButton(m, busy)), [
    { text: "Delete", command: "delete", disabled: true },
    { text: "Download", command: "download", disabled: true },
    { text: "Cancel", command: "cancel", disabled: false },
  ]);
  const checking = { id: "chk", size: 640000000, installed: false, checking: true, partial: 0 };
  assert.equal(modelLine(checking), "640 MB · checking…");
  assert.deepEqual(modelButton(checking, idle), { text: "Download", command: "download", disabled: true });
  assert.equal(downloadLine(busy.downloading), "320 MB of 640 MB (50%)");
  assert.equal(downloadLine({ done: 700, total: 600 }), "0 MB of 0 MB (100%)");
  assert.equal(chosenModel({ models, settings: { model: "mid" } }).engine, "whisper");
  assert.equal(chosenModel({ models, settings: { model: "gone" } }), null);
  assert.equal(whisperLanguages[0][0], "auto");
  assert.equal(whisperLanguages.length, 16);
});

test("drafts: a new one is told apart by its time and length; its heading", () => {
  const draft = { text: "hello", elapsed_ms: 1234, duration_s: 65.7, engine: "whisper" };
  assert.equal(isNewDraft(draft, null), true);
  assert.equal(isNewDraft(draft, draftMark(draft)), false);
  assert.equal(isNewDraft({ ...draft, text: "hello!" }, draftMark(draft)), true);
  assert.equal(isNewDraft(null, null), false);
  assert.equal(transcriptHeading(draft), "Transcript (1:05, whisper, 1.2 s). Edit before saving.");
  assert.equal(levelShare(0.3), 60);
  assert.equal(levelShare(0.8), 100);
  assert.equal(maxMinutes(1800), 30);
  assert.deepEqual(settingsWith({ model: "a", language: "auto" }, "model", "b"), { model: "b", language: "auto" });
});

test("saving: arguments, message and what the form keeps", () => {
  assert.deepEqual(saveArguments({ text: " hi ", title: "  ", projectId: "", language: " ", public: false }),
    { text: " hi ", title: null, projectId: null, language: null, scope: null });
  assert.deepEqual(saveArguments({ text: "x", title: " T ", projectId: "p1", language: " fr ", public: true }),
    { text: "x", title: "T", projectId: "p1", language: "fr", scope: "public" });
  const cases = [
    [{ status: "failed", error: "Too long" }, undefined, "bad", "Too long"],
    [{ status: "failed" }, undefined, "bad", "The server rejected it. See Home to retry or discard."],
    [{ status: "saved" }, undefined, "ok", "Saved to Corvessa"],
    [{ status: "queued", signed_in: false }, undefined, "wait", "Queued, it sends after you sign in"],
    [{ status: "queued", signed_in: true }, undefined, "wait",
      "Sending the audio and the text in the background. It finishes by itself, also after a restart or without a connection."],
    [null, "Voice is not available yet.", "bad", "Voice is not available yet."],
  ];
  for (const [reply, failed, tone, text] of cases) assert.deepEqual(saveMessage(reply, failed), { tone, text });
  assert.equal(saveClears({ status: "queued" }), true);
  assert.equal(saveClears({ status: "failed" }), false);
});

test("a refused voice setting shows its words and the kept settings are read again", async () => {
  const kept = { model: "big", language: "auto", dictation: false };
  const run = async (save) => {
    const seen = { saved: [], errors: [], reloads: 0 };
    await changeVoiceSettings(kept, "dictation", true, {
      save: (s) => { seen.saved.push(s); return save(); },
      fail: (e) => seen.errors.push(e),
      reload: () => { seen.reloads += 1; return Promise.resolve(); },
    });
    return seen;
  };
  assert.deepEqual(await run(() => Promise.reject("Could not save the voice settings: no space left")),
    { saved: [{ ...kept, dictation: true }], errors: ["Could not save the voice settings: no space left"], reloads: 1 });
  assert.deepEqual(await run(() => Promise.resolve(kept)), { saved: [{ ...kept, dictation: true }], errors: [], reloads: 0 });
});
