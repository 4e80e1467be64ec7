// The tray page's frame and Home tab rules (no DOM, tested under node).

export const trayTabs = [
  ["home", "Home"], ["today", "Today"], ["agents", "Agents"], ["focus", "Focus"], ["tracking", "Tracking"],
  ["voice", "Voice"],
];
export const isTab = (id) => trayTabs.some(([t]) => t === id);

// The tab the page opens on: the address's `tab` when it names one, else Home.
export function firstTab(search) {
  const tab = new URLSearchParams(search || "").get("tab");
  return isTab(tab) ? tab : "home";
}
export const hasTabParam = (search) => !!new URLSearchParams(search || "").get("tab");

export const notificationGroups = [
  ["leads", "Leads and forms"], ["payments", "Payments and deals won"], ["tasks", "Tasks due and digests"],
  ["uptime", "Uptime and broken links"], ["inbox", "Inbox"], ["other", "Everything else"],
];

export const isFrench = (language) => String(language || "").toLowerCase().startsWith("fr");

const kUpdateTexts = {
  en: {
    downloading: "Downloading version {}. The app restarts by itself.",
    waits: {
      "screen-recording": "Version {} is downloaded. Corvessa restarts into it once the screen recording has ended.",
      "voice-note": "Version {} is downloaded. Corvessa restarts into it once the voice note has ended.",
      dictation: "Version {} is downloaded. Corvessa restarts into it once the dictation has ended.",
    },
    busy: "Assistants are working on this computer. Update when they are done.",
    failed: "The update was not installed. This version keeps running.",
    ready: "Version {} is ready.",
    install: "Update and restart", retry: "Try again", version: "Version", engine: "engine", check: "Check for updates",
    checking: "Checking…", newest: "This is the newest version.",
    silent: "The update server did not answer. Try again in a moment.", broken: "This did not work. Try again.",
  },
  fr: {
    downloading: "Téléchargement de la version {}. L'application redémarre toute seule.",
    waits: {
      "screen-recording":
        "La version {} est téléchargée. Corvessa redémarrera avec elle une fois l'enregistrement d'écran terminé.",
      "voice-note": "La version {} est téléchargée. Corvessa redémarrera avec elle une fois la note vocale terminée.",
      dictation: "La version {} est téléchargée. Corvessa redémarrera avec elle une fois la dictée terminée.",
    },
    busy: "Des assistants travaillent sur cet ordinateur. Mettez à jour quand ils ont terminé.",
    failed: "La mise à jour n'a pas été installée. Cette version continue de fonctionner.",
    ready: "La version {} est prête.",
    install: "Mettre à jour et redémarrer", retry: "Réessayer", version: "Version", engine: "moteur",
    check: "Rechercher les mises à jour",
    checking: "Vérification…", newest: "C'est la version la plus récente.",
    silent: "Le serveur de mise à jour n'a pas répondu. Réessayez dans un instant.",
    broken: "Cela n'a pas fonctionné. Réessayez.",
  },
};
export const updateTexts = (french) => kUpdateTexts[french ? "fr" : "en"];
const fill = (text, value) => text.replace("{}", value);

// The program's version and its engine's, as a request for help asks for both: "Version 0.2.5 ·
// engine 0.1.0"; a version not known yet is left out.
export function versionsLine(version, engineVersion, french) {
  const t = updateTexts(french);
  const parts = [];
  if (version) parts.push(`${t.version} ${version}`);
  if (engineVersion) parts.push(`${t.engine} ${engineVersion}`);
  return parts.join(" · ");
}

// The banner for an update status, none when no version waits: its text and button label (null:
// none). A downloaded update whose restart waits for a recording's end says what it waits for.
export function updateBanner(status, french) {
  if (!status || !status.available) return null;
  const t = updateTexts(french);
  const v = status.available;
  switch (status.phase) {
    case "downloading": {
      const waits = Object.hasOwn(t.waits, status.waiting || "") ? t.waits[status.waiting] : null;
      return { text: fill(waits || t.downloading, v), button: null };
    }
    case "busy": return { text: t.busy, button: t.install };
    case "failed": return { text: t.failed, button: t.retry };
    default: return { text: fill(t.ready, v), button: t.install };
  }
}

// The line under the version row after a check; `failed` when the call itself failed.
export function updateCheckMessage(reply, failed, french) {
  const t = updateTexts(french);
  if (failed) return t.broken;
  if (reply && reply.outcome === "newest") return t.newest;
  if (reply && reply.outcome === "ready") return fill(t.ready, reply.version);
  return t.silent;
}

// "2 queued · 1 failed", or the one part there is; empty for an empty queue.
export function queueLine(queue) {
  const queued = (queue && queue.queued) || 0, failed = (queue && queue.failed) || 0;
  const parts = [];
  if (queued > 0) parts.push(`${queued} queued`);
  if (failed > 0) parts.push(`${failed} failed`);
  return parts.join(" · ");
}
export const queueWaiting = (queue) => ((queue && queue.queued) || 0) + ((queue && queue.failed) || 0);

export function notificationsHeading(unread) {
  return unread > 0 ? `Notifications (${unread} unread)` : "Notifications";
}

// The age of a notification as now, minutes, hours or days; empty for a date that cannot be read.
export function notificationAge(createdAt, nowMs) {
  const at = Date.parse(createdAt);
  if (Number.isNaN(at)) return "";
  const s = Math.max(0, (nowMs - at) / 1000);
  if (s < 90) return "now";
  if (s < 5400) return `${Math.round(s / 60)}m`;
  if (s < 129600) return `${Math.round(s / 3600)}h`;
  return `${Math.round(s / 86400)}d`;
}

export function wordCount(text) {
  const trimmed = String(text || "").trim();
  return trimmed ? trimmed.split(/\s+/).length : 0;
}

const kFocusDefaultMs = 25 * 60 * 1000;
// The panel's timer: what remains of the running session (25:00 without one), never below 00:00.
export function timerText(focus, nowMs) {
  let remaining = kFocusDefaultMs;
  if (focus && focus.active) remaining = focus.started_ms + focus.planned_minutes * 60000 - nowMs;
  const seconds = Math.max(0, Math.ceil(remaining / 1000));
  const pad = (n) => String(n).padStart(2, "0");
  return `${pad(Math.floor(seconds / 60))}:${pad(seconds % 60)}`;
}

// The add field's message for a capture reply; a failed call reads as failed with its error.
export function addMessage(reply, error) {
  if (error !== undefined) return typeof error === "string" && error ? error : "Failed";
  if (reply && reply.status === "saved") return "Added";
  if (reply && reply.status === "queued") return "Queued";
  return (reply && reply.error) || "Failed";
}

export const kExampleSite = "example.com";

// What is wrong with a site name as typed, or null when it passes (or is empty).
export function siteCheck(text) {
  const site = String(text || "").trim().toLowerCase();
  if (!site) return null;
  if (site.includes("://")) return `Leave out https:// and type only the site name, like ${kExampleSite}.`;
  if (/[/?#\\]/.test(site)) return `Leave out everything after the site name, like ${kExampleSite}.`;
  if (site.includes(":")) return `Leave out the port and type only the site name, like ${kExampleSite}.`;
  const rest = site.startsWith("*.") ? site.slice(2) : site;
  if (rest.includes("*")) return `A star may only come first, like *.${kExampleSite}.`;
  const label = /^[a-z0-9](?:[a-z0-9-]*[a-z0-9])?$/;
  const labels = rest.split(".");
  if (labels.length < 2 || !labels.every((l) => label.test(l)))
    return `Type the full site name, like ${kExampleSite}.`;
  return null;
}

// The site editor's red line: the last call's error, then the field's check, then the status's.
export function siteMessage(callError, text, status) {
  return callError || siteCheck(text) || (status && status.error) || null;
}

export const siteListFull = (status) => !!status && Array.isArray(status.sites) && status.sites.length >= status.max;
export const callErrorText = (e) => (typeof e === "string" && e ? e : "This did not work. Try again.");

// A settings change, shown at once and then saved. A refusal shows its words and brings back the
// settings the app kept (`previous` when even they cannot be read).
export async function changeSettings(previous, next, calls) {
  calls.show(next);
  calls.fail(null);
  try {
    await calls.save(next);
  } catch (error) {
    calls.fail(callErrorText(error));
    calls.show(await calls.load().catch(() => previous));
  }
}

// A change the app answers with its new state. A refusal shows its words and the state the app
// kept (what is shown stays when even that cannot be read). True when the change was taken.
export async function answeredChange(call, calls) {
  try {
    const reply = await call;
    calls.fail(null);
    calls.show(reply);
    return true;
  } catch (error) {
    calls.fail(callErrorText(error));
    const kept = await calls.load().then((value) => ({ value }), () => null);
    if (kept) calls.show(kept.value);
    return false;
  }
}
