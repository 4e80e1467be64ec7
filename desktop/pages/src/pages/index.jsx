// The tray page: the update banner, six tabs and the Home tab (sign-in, capture, focus panel,
// notepad, queue, notifications, settings); the other tabs have files of their own.
import { mount, useState, useEffect, useRef, commands, useEvent } from "../shared/index.js";
import {
  trayTabs, isTab, firstTab, hasTabParam, notificationGroups, isFrench, updateTexts, updateBanner,
  updateCheckMessage, queueLine, queueWaiting, notificationsHeading, notificationAge, wordCount, timerText,
  addMessage, kExampleSite, siteMessage, siteListFull, callErrorText, siteCheck, changeSettings,
  versionsLine,
} from "./home_text.js";
import { TodayTab, AgentsTab, FocusTab, TrackingTab } from "./time_tabs.jsx";
import { VoiceTab } from "./voice_tab.jsx";

const kTabViews = { home: HomeTab, today: TodayTab, agents: AgentsTab, focus: FocusTab, tracking: TrackingTab, voice: VoiceTab };

const french = isFrench(globalThis.navigator && navigator.language);
const t = updateTexts(french);
const ignore = () => {};

function UpdateBanner() {
  const [status, setStatus] = useState(null);
  const load = () => commands.updateStatus().then(setStatus, ignore);
  useEffect(load, []);
  useEvent("update-changed", load);
  const banner = updateBanner(status, french);
  if (!banner) return null;
  return (
    <div class="tray-banner" role="status">
      <span>{banner.text}</span>
      {banner.button ? <button class="pill accent" onClick={() => commands.updateInstall().catch(ignore)}>{banner.button}</button> : null}
    </div>
  );
}

function VersionControl() {
  const [status, setStatus] = useState(null);
  const [engineVersion, setEngineVersion] = useState(null);
  const [checking, setChecking] = useState(false);
  const [message, setMessage] = useState(null);
  const load = () => commands.updateStatus().then(setStatus, ignore);
  useEffect(load, []);
  useEffect(() => { commands.appInfo().then((info) => setEngineVersion(info ? info.engine_version : null), ignore); }, []);
  useEvent("update-changed", load);
  const check = () => {
    setChecking(true);
    setMessage(null);
    commands.updateCheck().then(
      (reply) => { setChecking(false); setMessage(updateCheckMessage(reply, false, french)); },
      () => { setChecking(false); setMessage(updateCheckMessage(null, true, french)); });
  };
  return (
    <div class="home-version">
      <div class="home-row">
        <span>{versionsLine(status ? status.current : "", engineVersion, french)}</span>
        <button class="pill" disabled={checking} onClick={check}>{checking ? t.checking : t.check}</button>
      </div>
      {message ? <div class="home-quiet">{message}</div> : null}
    </div>
  );
}

function SignedOut({ auth, queue, signedOutHere }) {
  const waiting = queueWaiting(queue);
  return (
    <div class="home-stack">
      <h1 class="home-title">Corvessa</h1>
      <p>Sign in to capture tasks, notes, contacts and links from anywhere, and get notified.</p>
      {auth.error ? <div class="home-box bad">{auth.error}</div> : null}
      {signedOutHere ? (
        <div class="home-box wait">
          Signed out on this computer. To fully revoke it, remove the device in Corvessa under Settings, Desktop app.
        </div>
      ) : null}
      {waiting > 0 ? <p>{waiting} captured item(s) are waiting and will send after you sign in.</p> : null}
      <button class="pill accent home-wide" onClick={() => commands.startSignIn().catch(ignore)}>Sign in to Corvessa</button>
      <button class="pill home-wide" onClick={() => commands.openCapture().catch(ignore)}>Quick capture (saved until you sign in)</button>
      <VersionControl />
    </div>
  );
}

function FocusPanel() {
  const [tasks, setTasks] = useState([]);
  const [focus, setFocus] = useState(null);
  const [selected, setSelected] = useState(0);
  const [now, setNow] = useState(Date.now());
  const [draft, setDraft] = useState("");
  const [message, setMessage] = useState(null);
  const [note, setNote] = useState(() => {
    try { return localStorage.getItem("home.note") || ""; } catch { return ""; }
  });
  const reload = () => {
    commands.focusTasks().then((list) => setTasks(Array.isArray(list) ? list : []), ignore);
    commands.focusStatus(false).then(setFocus, ignore);
  };
  useEffect(() => {
    reload();
    const clock = setInterval(() => setNow(Date.now()), 500);
    const poll = setInterval(reload, 10000);
    return () => { clearInterval(clock); clearInterval(poll); };
  }, []);
  const active = !!(focus && focus.active);
  const task = tasks.length ? tasks[selected % tasks.length] : null;
  const focusCall = (call) => call.then(setFocus, (e) => setMessage(callErrorText(e)));
  const start = (tk) => focusCall(commands.focusStart(tk.id, tk.project_id, 25));
  const add = (event) => {
    if (event.key !== "Enter" || event.isComposing) return;
    const text = draft.trim();
    setDraft("");
    if (!text) return;
    const show = (m) => { setMessage(m); setTimeout(() => setMessage(null), 2000); reload(); };
    commands.capture(text, "task").then((r) => show(addMessage(r)), (e) => show(addMessage(null, e)));
  };
  const pill = active
    ? (focus.session && focus.session.task && focus.session.task.title) || "Focus"
    : (task ? task.title : "No task") + (tasks.length > 1 ? " ⇅" : "");
  return (
    <div class="home-grid">
      <div class="home-card sage">
        <h2>Today's tasks</h2>
        <div class="home-tasks">
          {tasks.length === 0 ? <div class="home-quiet">Nothing open. Add a task below.</div> : null}
          {tasks.map((tk, i) => (
            <div class="home-task">
              <button class={"home-dot" + (task && i === selected % tasks.length ? " on" : "")} aria-label="Select"
                onClick={() => setSelected(i)} />
              <span class="home-line">{tk.title}</span>
              {active ? null : <button class="home-play" aria-label="Focus" onClick={() => start(tk)}>▶</button>}
            </div>
          ))}
        </div>
        <div class="home-add">
          <span>+</span>
          <input value={draft} placeholder="Add a task…  @project  !fri" onInput={(e) => setDraft(e.target.value)} onKeyDown={add} />
          <span class="home-quiet">{message}</span>
        </div>
      </div>
      <div class="home-stack">
        <div class="home-card lavender">
          <button class="pill" title="Next task" onClick={() => { if (!active && tasks.length) setSelected((selected + 1) % tasks.length); }}>{pill}</button>
          <div class="home-timer tabular">{timerText(focus, now)}</div>
          <div class="home-quiet">{active ? "Remaining" : "Ready"}</div>
          <div class="home-row">
            {active
              ? <button class="pill" onClick={() => focusCall(commands.focusAbandon())}>Stop</button>
              : <button class="pill" disabled={!task} onClick={() => task && start(task)}>▶ Start</button>}
            <button class="pill" aria-label="Done" disabled={!active} onClick={() => focusCall(commands.focusComplete(true))}>✓</button>
          </div>
        </div>
        <div class="home-card ochre">
          <h2>Notepad</h2>
          <textarea class="selectable" placeholder="Jot something down…" value={note}
            onInput={(e) => { setNote(e.target.value); try { localStorage.setItem("home.note", e.target.value); } catch {} }} />
          <div class="home-quiet">{wordCount(note)} words · stays on this computer</div>
        </div>
      </div>
    </div>
  );
}

function QueueBox({ queue }) {
  if (queueWaiting(queue) <= 0) return null;
  const retryable = (queue.items || []).filter((item) => item.status === "failed" || item.waiting);
  return (
    <div class="home-box">
      <div>{queueLine(queue)}</div>
      {retryable.map((item) => (
        <div class="home-queue-item">
          <span class="home-line"><span class="home-quiet">{item.kind}:</span> {item.summary}</span>
          {item.status === "failed"
            ? <span class="tone-bad">{item.last_error || "Rejected"}</span>
            : <span class="home-quiet">Waiting to try again</span>}
          <button class="pill" onClick={() => commands.queueRetry(item.id).catch(ignore)}>Retry</button>
          <button class="pill" onClick={() => commands.queueDiscard(item.id).catch(ignore)}>Discard</button>
        </div>
      ))}
    </div>
  );
}

function NotificationsBox({ notes }) {
  const items = (notes && notes.items) || [];
  return (
    <div class="home-box">
      <h2>{notificationsHeading((notes && notes.unread) || 0)}</h2>
      {items.length === 0 ? <div class="home-quiet">Nothing yet.</div> : null}
      {items.slice(0, 4).map((n) => (
        <button class="home-note" onClick={() => commands.openNotification(n.id).catch(ignore)}>
          <span class={"home-note-dot" + (n.read ? "" : " unread")} />
          <span class={n.read ? "home-quiet" : "home-strong"}>{n.title}</span>
          {n.body ? <span class="home-line">{n.body}</span> : null}
          <span class="home-quiet">{notificationAge(n.created_at, Date.now())}</span>
        </button>
      ))}
    </div>
  );
}

function SiteEditor() {
  const [status, setStatus] = useState(null);
  const [text, setText] = useState("");
  const [busy, setBusy] = useState(false);
  const [callError, setCallError] = useState(null);
  const load = () => commands.devSitesStatus().then(setStatus, ignore);
  useEffect(load, []);
  useEvent("agents-changed", load);
  if (!status || !status.supported) return null;
  const full = siteListFull(status);
  const call = (promise, clear) => {
    setBusy(true);
    promise.then(
      (reply) => { setBusy(false); setStatus(reply); if (clear) setText(""); },
      (e) => { setBusy(false); setCallError(callErrorText(e)); });
  };
  const submit = (event) => {
    event.preventDefault();
    if (busy || full || !text.trim() || siteCheck(text)) return;
    call(commands.devSitesAdd(text), true);
  };
  const message = siteMessage(callError, text, status);
  return (
    <div class="home-stack">
      <h2>Sites Dev may reach</h2>
      <p class="home-quiet">Package registries, the code host and Corvessa are always allowed. Add other sites Dev's commands need.</p>
      {(status.sites || []).map((site) => (
        <div class="home-row">
          <span>{site}</span>
          <button class="pill" aria-label={"Remove " + site} onClick={() => call(commands.devSitesRemove(site), false)}>Remove</button>
        </div>
      ))}
      <form class="home-row" onSubmit={submit}>
        <input aria-label="Site to add" maxLength={260} autocorrect="off" autocapitalize="off" spellcheck={false}
          placeholder={`${kExampleSite} or *.${kExampleSite}`} value={text} disabled={full}
          onInput={(e) => { setText(e.target.value); setCallError(null); }} />
        <button class="pill" type="submit" disabled={full || busy || !text.trim() || !!siteCheck(text)}>Add</button>
      </form>
      {message ? <div class="tone-bad">{message}</div> : null}
      {full ? <div class="home-quiet">The list is full ({status.max} sites). Remove one to add another.</div> : null}
    </div>
  );
}

function SettingsSection({ settings, setSettings, projects, info }) {
  const [open, setOpen] = useState(false);
  const [error, setError] = useState(null);
  const change = (next) => changeSettings(settings, next,
    { show: setSettings, fail: setError, save: commands.setSettings, load: commands.getSettings });
  return (
    <details open={open} onToggle={(e) => setOpen(e.target.open)}>
      <summary>Settings</summary>
      {settings ? (
        <div class="home-stack">
          {notificationGroups.map(([key, label]) => (
            <label class="home-row">
              <input type="checkbox" checked={!!(settings.groups && settings.groups[key])}
                onChange={(e) => change({ ...settings, groups: { ...settings.groups, [key]: e.target.checked } })} />
              {label}
            </label>
          ))}
          <label class="home-row">Default project for notes
            <select value={settings.default_project_id || ""}
              onChange={(e) => change({ ...settings, default_project_id: e.target.value || null })}>
              <option value="">None</option>
              {[...projects].sort((a, b) => String(a.name).localeCompare(String(b.name))).map((p) => <option value={p.id}>{p.name}</option>)}
            </select>
          </label>
          {error ? <div class="tone-bad">{error}</div> : null}
          <div>Capture hotkey: {info ? info.hotkey : ""} (fixed)</div>
          <SiteEditor />
        </div>
      ) : null}
      <VersionControl />
    </details>
  );
}

function SignedIn({ info, queue, notes, settings, setSettings, projects, onSignOut }) {
  return (
    <div class="home-stack">
      <div class="home-row">
        <span class="home-badge">C</span>
        <h1 class="home-title">Corvessa</h1>
        <button class="pill" style="margin-left:auto" onClick={() => commands.openMain().catch(ignore)}>Open app</button>
      </div>
      <button class="pill accent home-wide home-row" onClick={() => commands.openCapture().catch(ignore)}>
        <span>Quick capture</span>
        <span style="margin-left:auto">{info ? (info.hotkey_ok === false ? "hotkey unavailable" : info.hotkey) : ""}</span>
      </button>
      <FocusPanel />
      <QueueBox queue={queue} />
      <NotificationsBox notes={notes} />
      <SettingsSection settings={settings} setSettings={setSettings} projects={projects} info={info} />
      <div class="home-row">
        <span class="home-quiet">{info ? versionsLine(info.version, info.engine_version, french) : ""}</span>
        <button class="pill" style="margin-left:auto" onClick={onSignOut}>Sign out</button>
      </div>
    </div>
  );
}

function HomeTab() {
  const [auth, setAuth] = useState(null);
  const [info, setInfo] = useState(null);
  const [settings, setSettings] = useState(null);
  const [queue, setQueue] = useState(null);
  const [notes, setNotes] = useState(null);
  const [projects, setProjects] = useState([]);
  const [signedOutHere, setSignedOutHere] = useState(false);
  const loadQueue = () => commands.queueStatus().then(setQueue, ignore);
  const loadNotes = () => commands.recentNotifications().then(setNotes, ignore);
  useEffect(() => {
    commands.authStatus().then(setAuth, ignore);
    commands.appInfo().then(setInfo, ignore);
    commands.getSettings().then(setSettings, ignore);
    loadQueue();
  }, []);
  const signedIn = !!(auth && auth.signed_in);
  useEffect(() => {
    if (!signedIn) return;
    loadNotes();
    commands.listProjects(true).then((list) => setProjects(Array.isArray(list) ? list : []), ignore);
  }, [signedIn]);
  useEvent("auth-changed", (payload) => {
    setAuth(payload);
    if (payload && payload.signed_in) setSignedOutHere(false);
  });
  useEvent("queue-changed", loadQueue);
  useEvent("notifications-changed", loadNotes);
  if (!auth) return null;
  if (!signedIn) return <SignedOut auth={auth} queue={queue} signedOutHere={signedOutHere} />;
  const signOut = () => { setSignedOutHere(true); commands.signOut().catch(ignore); };
  return <SignedIn info={info} queue={queue} notes={notes} settings={settings} setSettings={setSettings}
    projects={projects} onSignOut={signOut} />;
}

function Page() {
  const search = globalThis.location ? location.search : "";
  const [tab, setTab] = useState(firstTab(search));
  const draftSeen = useRef(false);
  const checkVoice = (atStart) => commands.voiceStatus().then((v) => {
    const draft = !!(v && v.draft);
    if (atStart) {
      if ((draft || (v && v.phase && v.phase !== "idle")) && !hasTabParam(search)) setTab("voice");
    } else if (draft && !draftSeen.current) {
      setTab("voice");
    }
    draftSeen.current = draft;
  }, ignore);
  useEffect(() => { checkVoice(true); }, []);
  useEvent("voice-changed", () => checkVoice(false));
  useEvent("goto-tab", (id) => { if (isTab(id)) setTab(id); });
  const View = kTabViews[tab];
  return (
    <main class="dark tray" data-page="index" data-tab={tab}>
      <UpdateBanner />
      <nav class="tray-tabs">
        {trayTabs.map(([id, label]) => (
          <button class={"tray-tab" + (id === tab ? " on" : "")} onClick={() => setTab(id)}>{label}</button>
        ))}
      </nav>
      <section class="tray-view"><View key={tab} /></section>
    </main>
  );
}

mount(Page);
