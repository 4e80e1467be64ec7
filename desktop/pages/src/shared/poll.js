// Polling only while the page is visible: a hidden tray window asks nothing. On each return to
// view the load runs at once, then every `ms`. Returns the function that stops it all.
export function visiblePoll(doc, load, ms, timers = globalThis) {
  let timer = null;
  const halt = () => {
    if (timer !== null) timers.clearInterval(timer);
    timer = null;
  };
  const resume = () => {
    halt();
    if (doc.visibilityState !== "visible") return;
    load();
    timer = timers.setInterval(load, ms);
  };
  doc.addEventListener("visibilitychange", resume);
  resume();
  return () => {
    doc.removeEventListener("visibilitychange", resume);
    halt();
  };
}
