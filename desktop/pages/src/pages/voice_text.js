// The tray page's Voice tab rules (no DOM, tested under node).
import { durationText, sizeText } from "../shared/formats.js";

export const whisperLanguages = [
  ["auto", "Auto-detect"], ["en", "English"], ["fr", "French"], ["es", "Spanish"], ["de", "German"],
  ["it", "Italian"], ["pt", "Portuguese"], ["nl", "Dutch"], ["pl", "Polish"], ["ru", "Russian"],
  ["uk", "Ukrainian"], ["ar", "Arabic"], ["tr", "Turkish"], ["ja", "Japanese"], ["ko", "Korean"], ["zh", "Chinese"],
];

// A draft is new when its transcription time or its text length differs from the last seen.
export function isNewDraft(draft, seen) {
  if (!draft) return false;
  const length = String(draft.text || "").length;
  return !seen || seen.elapsed_ms !== draft.elapsed_ms || seen.length !== length;
}
export const draftMark = (draft) => ({ elapsed_ms: draft.elapsed_ms, length: String(draft.text || "").length });

export function transcriptHeading(draft) {
  const seconds = (Number(draft.elapsed_ms) || 0) / 1000;
  return `Transcript (${durationText(draft.duration_s)}, ${draft.engine}, ${seconds.toFixed(1)} s). Edit before saving.`;
}

// The level bar's filled share in per cent: the level doubled, at most 100.
export const levelShare = (level) => Math.min(100, Math.max(0, (Number(level) || 0) * 200));

// A model row's second line.
export function modelLine(model) {
  if (model.installed) return `${sizeText(model.size)} · installed`;
  if (model.checking) return `${sizeText(model.size)} · checking…`;
  if (model.partial > 0) return `${sizeText(model.size)} · ${sizeText(model.partial)} downloaded`;
  return `${sizeText(model.size)} · not downloaded`;
}

// A model row's one button: its text, the command, and whether it is disabled.
export function modelButton(model, status) {
  const downloading = status.downloading;
  if (model.installed) return { text: "Delete", command: "delete", disabled: status.phase === "transcribing" };
  if (downloading && downloading.model === model.id) return { text: "Cancel", command: "cancel", disabled: false };
  // A file still being checked may well be the model: no download over it meanwhile.
  return { text: model.partial > 0 ? "Resume" : "Download", command: "download",
    disabled: !!downloading || !!model.checking };
}

export function downloadLine(downloading) {
  const total = Number(downloading.total) || 0;
  const share = total > 0 ? Math.min(100, Math.round((downloading.done / total) * 100)) : 0;
  return `${sizeText(downloading.done)} of ${sizeText(total)} (${share}%)`;
}

export const chosenModel = (status) =>
  ((status && status.models) || []).find((m) => m.id === (status.settings && status.settings.model)) || null;

// The settings sent when one field changes: the whole object with that field replaced.
export const settingsWith = (settings, key, value) => ({ ...settings, [key]: value });

// A change of one voice setting. A refusal (a full disk) shows its words and reads the kept
// settings again, so the choices on the page go back to them.
export function changeVoiceSettings(settings, key, value, calls) {
  return calls.save(settingsWith(settings, key, value)).then(() => {}, (error) => {
    calls.fail(error);
    return calls.reload();
  });
}

// voice_save's arguments from the review form.
export function saveArguments(form) {
  const title = String(form.title || "").trim();
  const language = String(form.language || "").trim();
  return {
    text: form.text, title: title || null, projectId: form.projectId || null, language: language || null,
    scope: form.public ? "public" : null,
  };
}

// The save message for an answer, or for the call's error when `failed` is given.
export function saveMessage(reply, failed) {
  if (failed !== undefined)
    return { tone: "bad", text: typeof failed === "string" && failed ? failed : "This did not work. Try again." };
  if (reply && reply.status === "failed")
    return { tone: "bad", text: reply.error || "The server rejected it. See Home to retry or discard." };
  if (reply && reply.status === "saved") return { tone: "ok", text: "Saved to Corvessa" };
  if (reply && reply.signed_in)
    return {
      tone: "wait",
      text: "Sending the audio and the text in the background. It finishes by itself, also after a restart or without a connection.",
    };
  return { tone: "wait", text: "Queued, it sends after you sign in" };
}
// Whether the text and title are emptied after the answer.
export const saveClears = (reply) => !(reply && reply.status === "failed");

export const maxMinutes = (maxSeconds) => Math.round((Number(maxSeconds) || 0) / 60);
