// What the load-failure page says and where its button may go, from its address's query.
// Only http and https addresses can be followed; anything else hides the button.

export function retryTarget(to) {
  if (typeof to !== "string" || !/^https?:\/\//.test(to)) return null;
  try {
    const url = new URL(to);
    return url.protocol === "http:" || url.protocol === "https:" ? { href: url.href, host: url.host } : null;
  } catch {
    return null;
  }
}

// The second paragraph where no tray icon shows (quit "menu"): Quit is in the window's own menu.
// Null keeps the static text.
export function quitText(quit) {
  return quit === "menu"
    ? "If the window stays empty after that, quit Corvessa from the Corvessa menu of this window and open it again."
    : null;
}

// The first paragraph for an accepted address, or null to keep the static text.
export function whyText(target, why) {
  if (!target) return null;
  return why === "slow"
    ? `${target.host} took too long to answer. Try again in a moment.`
    : `This computer could not reach ${target.host}. Check the internet connection, then try again.`;
}
