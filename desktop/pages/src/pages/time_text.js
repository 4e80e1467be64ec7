// The tray page's Today, Agents, Focus and Tracking rules (no DOM, tested under node).
import { clockText, minutesText } from "../shared/formats.js";

export const kNotSupported = "Time tracking is not available on this computer for now.";

const kCategoryLabels = {
  work: "Work", social: "Social", entertainment: "Entertainment", communication: "Communication",
  learning: "Learning", utilities: "Utilities", other: "Other",
};
// A category's label: its own title when it has one, the table's label, else its raw name.
export function categoryLabel(row) {
  if (row && typeof row.title === "string" && row.title) return row.title;
  const id = row && row.category;
  return kCategoryLabels[id] || String(id ?? "");
}

// The small line under Today's header while tracking is on.
export function trackingWord(status) {
  if (status && status.paused) return "Paused.";
  return status && status.capturing ? "Tracking." : "Starting.";
}

// Agents' footnote, in pieces as the tab shows them.
export function agentsFootnote(week, locale) {
  const w = week || {};
  let text = `${w.cost_label ?? ""}: list prices as of ${w.price_table_date ?? ""}, not a bill.`;
  text += w.cost_since_ms
    ? ` Cost is recorded since ${new Date(w.cost_since_ms).toLocaleDateString(locale)}; older imported time has no token data.`
    : " No token usage recorded yet.";
  if (w.unpriced_tokens > 0)
    text += ` ${Number(w.unpriced_tokens).toLocaleString(locale)} tokens of unpriced models are excluded.`;
  return text + " Metadata only; no prompts are read.";
}

// The focus card's clock: what remains of the plan, or "+" and the time since it ran out.
export function focusClock(focus, nowMs) {
  const left = focus.started_ms + focus.planned_minutes * 60000 - nowMs;
  return left > 0 ? clockText(left) : `+${clockText(-left)}`;
}

export function focusPill(focus) {
  const s = (focus && focus.session) || {};
  return (s.task && s.task.title) || (s.project && s.project.name) || "Focus";
}

export function focusPlannedLine(focus) {
  let line = `${focus.planned_minutes} min planned`;
  if (focus.local_only) line += " · local only";
  if (focus.foreign) line += " · started in Corvessa, left as it is";
  return line;
}

export const canCompleteTask = (focus) => !!(focus && focus.session && focus.session.task && !focus.foreign);

// The form's first values from the last session: minutes, and the choice "t:ID", "p:ID" or "".
export function focusPrefill(status) {
  const last = (status && status.settings && status.settings.last_focus) || {};
  const minutes = last.planned_min ? last.planned_min : 25;
  const choice = last.task_id ? `t:${last.task_id}` : last.project_id ? `p:${last.project_id}` : "";
  return { minutes, choice };
}

// focus_start's task and project from a choice.
export function focusChoice(choice) {
  const c = String(choice || "");
  return { taskId: c.startsWith("t:") ? c.slice(2) : null, projectId: c.startsWith("p:") ? c.slice(2) : null };
}

export const previewMinutes = (minutes) => `${String(minutes).padStart(2, "0")}:00`;

// Tracking tab.
const kGrantLabels = {
  granted: "Allowed", not_asked: "Not asked yet", denied: "Denied in settings", not_running: "Browser is closed",
  unknown: "Unknown",
};
export const grantLabel = (grant) => kGrantLabels[grant] || "";

export const pauseChoices = ["15", "30", "60", "tomorrow"];
export const pauseText = (choice) => (choice === "tomorrow" ? "Pause until tomorrow" : `Pause ${choice} min`);

const pad2 = (n) => String(n).padStart(2, "0");
export function trackingLine(status) {
  if (status.paused) {
    const until = status.settings && status.settings.paused_until_ms;
    if (typeof until !== "number") return "Paused until later.";
    const at = new Date(until);
    return `Paused until ${pad2(at.getHours())}:${pad2(at.getMinutes())}.`;
  }
  return status.capturing ? "Tracking now." : "Starting.";
}

// The one button of an enabled browser not yet allowed: its text and what it does.
export function browserAction(browser) {
  if (!browser.enabled || browser.grant === "granted") return null;
  return browser.grant === "denied" ? { text: "Open Accessibility settings", kind: "settings" }
    : { text: "Allow", kind: "ask" };
}

// What to do about a launcher the app leaves as it is, once asked: shown while the browser's
// sites are on and not read yet.
export function launcherRemedy(browser) {
  if (!browser.enabled || browser.grant === "granted") return null;
  const remedy = typeof browser.remedy === "string" ? browser.remedy.trim() : "";
  if (!remedy) return null;
  const sentence = remedy[0].toUpperCase() + remedy.slice(1);
  return /[.!?]$/.test(sentence) ? sentence : `${sentence}.`;
}

export const installedBrowsers = (permissions) =>
  ((permissions && permissions.browsers) || []).filter((b) => b && b.installed === true);

export function syncLine(sync, locale) {
  if (!sync.signed_in) return "Sign in to send.";
  let line = typeof sync.last_ok_ms === "number"
    ? `Last sent ${new Date(sync.last_ok_ms).toLocaleString(locale)}.` : "Nothing sent yet.";
  if (sync.last_error) line += ` ${sync.last_error}`;
  return line;
}

// The project mapping's choice sent: the service project id, null for "Don't send".
export const mappedProject = (value) => (value ? value : null);
export const localProjectMinutes = (p) => minutesText(p && p.minutes);
