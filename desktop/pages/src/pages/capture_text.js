// The Quick capture page's rules for its text, kinds and messages (no DOM, tested under node).
import { captureKinds } from "../shared/commands.js";

// A leading "note:" (any case, after optional blanks, blanks after the colon) goes; the rest stays.
export function stripKindPrefix(text) {
  return text.replace(/^\s*(task|note|contact|link):\s*/i, "");
}

// The kind `step` places after `kind` in the fixed order, wrapping around.
export function stepKind(kind, step) {
  const at = Math.max(0, captureKinds.indexOf(kind));
  const n = captureKinds.length;
  return captureKinds[(((at + step) % n) + n) % n];
}

export function effectiveKind(preview, selected) {
  return preview && captureKinds.includes(preview.kind) ? preview.kind : selected;
}

const kPlaceholders = {
  task: "Task title  @project  !fri",
  note: "Note text  @project",
  contact: "Name <name@example.com>  #tag",
  link: "https://example.com/page  Optional title  #tag",
};
export const placeholderFor = (kind) => kPlaceholders[kind] || kPlaceholders.task;

// The message after a save that did not fail: [tone, text].
export function savedMessage(kind, result) {
  if (result.status === "saved") return ["ok", kind === "link" ? "Saved. Short link copied." : "Saved"];
  return ["wait", result.signed_in ? "Queued (offline)" : "Queued (sign in to send)"];
}

export function failedMessage(result) {
  return result.error || "The server rejected it. See the tray to retry or discard.";
}

export const capitalised = (word) => word.charAt(0).toUpperCase() + word.slice(1);
