// The computer-use indicator's name and count, read the same way from the page address and from
// the `computer-active` event.

export function displayName(value) {
  if (typeof value !== "string") return "An assistant";
  const name = Array.from(value.replace(/\s+/g, " ").trim()).slice(0, 60).join("");
  return name === "" ? "An assistant" : name;
}

export function actionCount(value) {
  const n = typeof value === "string" ? (value.trim() === "" ? NaN : Number(value)) : value;
  return typeof n === "number" && Number.isFinite(n) && n >= 0 ? Math.floor(n) : 0;
}

export function countText(count) {
  return `${count} ${count === 1 ? "action" : "actions"}`;
}

export function barText(name, count) {
  return `${name} is using this computer · ${countText(count)}`;
}
