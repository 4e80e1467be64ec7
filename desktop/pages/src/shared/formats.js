// Number formats of the tray page's tabs (no DOM, tested under node).

const pad2 = (n) => String(n).padStart(2, "0");
const finite = (v) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

// Tracked minutes: "45m", from an hour on "1h 15m"; rounded and never below zero.
export function minutesText(minutes) {
  const m = Math.max(0, Math.round(finite(minutes)));
  return m >= 60 ? `${Math.floor(m / 60)}h ${pad2(m % 60)}m` : `${m}m`;
}

// Agent time in hours with one decimal: 5,400,000 ms read "1.5 h".
export const hoursText = (ms) => `${(finite(ms) / 3600000).toFixed(1)} h`;

export const costText = (usd) => `$${finite(usd).toFixed(2)}`;

// A focus clock from milliseconds: whole seconds rounded, minutes unpadded ("25:00", "4:05").
export function clockText(ms) {
  const s = Math.max(0, Math.round(finite(ms) / 1000));
  return `${Math.floor(s / 60)}:${pad2(s % 60)}`;
}

// A recording's time from seconds, rounded down ("1:05").
export function durationText(seconds) {
  const s = Math.max(0, Math.floor(finite(seconds)));
  return `${Math.floor(s / 60)}:${pad2(s % 60)}`;
}

// Sizes in decimal units: "1.20 GB" from a billion bytes on, else whole megabytes.
export function sizeText(bytes) {
  const b = Math.max(0, finite(bytes));
  if (b >= 1e9) return `${(b / 1e9).toFixed(2)} GB`;
  return `${Math.round(b / 1e6)} MB`;
}

// The planned minutes of a focus field: rounded, 25 for zero or no number, within 5..180.
export function checkedMinutes(text) {
  const n = Math.round(Number(String(text ?? "").trim() === "" ? NaN : text));
  const m = Number.isFinite(n) && n !== 0 ? n : 25;
  return Math.min(180, Math.max(5, m));
}

// A list bar's filled share in per cent: the value over the list's largest (at least 1), 2..100.
export function barShare(value, largest) {
  const share = (finite(value) / Math.max(1, finite(largest))) * 100;
  return Math.min(100, Math.max(2, share));
}
