// The tray page's Today, Agents, Focus and Tracking tabs over the time commands.
import { useState, useEffect, commands, useEvent, usePoll } from "../shared/index.js";
import { minutesText, hoursText, costText, checkedMinutes, barShare } from "../shared/formats.js";
import {
  kNotSupported, categoryLabel, trackingWord, agentsFootnote, focusClock, focusPill, focusPlannedLine,
  canCompleteTask, focusPrefill, focusChoice, previewMinutes, grantLabel, pauseChoices, pauseText, trackingLine,
  browserAction, launcherRemedy, installedBrowsers, syncLine, mappedProject, localProjectMinutes,
} from "./time_text.js";
import { answeredChange } from "./home_text.js";

const ignore = () => {};
const list = (v) => (Array.isArray(v) ? v : []);
const kMinute = 60000;

function Stat({ tone, label, value }) {
  return (
    <div class={"stat " + tone}>
      <div class="stat-label">{label}</div>
      <div class="stat-value tabular">{value}</div>
    </div>
  );
}

function BarList({ title, rows, value, label, text, tone, empty }) {
  const items = list(rows);
  const largest = Math.max(1, ...items.map((r) => Number(r[value]) || 0));
  return (
    <div class="home-box">
      <h2>{title}</h2>
      {items.length === 0 ? <div class="home-quiet">{empty}</div> : null}
      {items.map((r) => (
        <div class="bar-row">
          <div class="home-row"><span class="home-line">{label(r)}</span><span class="bar-value tabular">{text(r)}</span></div>
          <div class="bar"><div class={"bar-fill " + tone} style={`width:${barShare(r[value], largest)}%`} /></div>
        </div>
      ))}
    </div>
  );
}

export function TodayTab() {
  const [today, setToday] = useState(null);
  const [status, setStatus] = useState(null);
  const load = () => {
    commands.timeToday().then(setToday, ignore);
    commands.timeStatus().then(setStatus, ignore);
  };
  usePoll(load, kMinute);
  useEvent("time-changed", load);
  const t = today || {};
  const enabled = !!(status && status.settings && status.settings.enabled);
  return (
    <div class="home-stack" data-view="today">
      <div class="home-row"><h1 class="home-title">Today</h1><span class="home-quiet" style="margin-left:auto">{t.date}</span></div>
      {status && status.supported === false ? <div class="home-box dark-box">{kNotSupported}</div> : null}
      {status && status.supported !== false && !enabled ? (
        <div class="home-box dark-box">Tracking is off. Turn it on in the Tracking tab. Nothing is recorded until you do.</div>
      ) : null}
      {status && status.error ? <div class="home-box bad">{status.error}</div> : null}
      {enabled ? <div class="home-quiet">{trackingWord(status)}</div> : null}
      <div class="stats">
        <Stat tone="sage" label="Tracked" value={minutesText(t.tracked_min)} />
        <Stat tone="steel" label="Work" value={minutesText(t.work_min)} />
        <Stat tone="lavender" label="Focus" value={minutesText(t.focus_min)} />
        <Stat tone="ochre" label="Distraction" value={minutesText(t.distraction_min)} />
      </div>
      <div class="two-cols">
        <BarList title="Top categories" rows={t.categories} value="minutes" label={categoryLabel}
          text={(r) => minutesText(r.minutes)} tone="emerald" empty="Nothing tracked yet." />
        <BarList title="Top projects" rows={t.projects} value="minutes" label={(r) => r.name}
          text={(r) => minutesText(r.minutes)} tone="sky" empty="No project time yet." />
      </div>
    </div>
  );
}

function AgentsPeriod({ title, period }) {
  const p = period || {};
  return (
    <div class="home-stack">
      <h2>{title}</h2>
      <div class="agents-period">
        <div class="stats column">
          <Stat tone="sage" label="Agent hours" value={hoursText(p.agent_ms)} />
          <Stat tone="lavender" label="Wall-clock" value={hoursText(p.wall_ms)} />
          <Stat tone="ochre" label="API-equivalent cost" value={costText(p.cost_usd)} />
        </div>
        <BarList title="Projects" rows={p.projects} value="agent_ms" label={(r) => r.name}
          text={(r) => [hoursText(r.agent_ms), hoursText(r.wall_ms), costText(r.cost_usd)].join(" · ")} tone="violet"
          empty="No agent activity." />
      </div>
    </div>
  );
}

export function AgentsTab() {
  const [agents, setAgents] = useState(null);
  const load = () => commands.timeAgents().then(setAgents, ignore);
  usePoll(load, kMinute);
  useEvent("time-changed", load);
  if (!agents) return <div class="home-quiet" data-view="agents">Loading.</div>;
  if (agents.has_db === false)
    return <div class="home-box dark-box" data-view="agents">No time data yet. Turn tracking on in the Tracking tab.</div>;
  const week = agents.week || {};
  const models = list(week.models), sessions = list(week.sessions);
  return (
    <div class="home-stack" data-view="agents">
      <h1 class="home-title">Coding agents</h1>
      <div class="home-quiet">Per project: agent hours · wall-clock · cost. Agent time is separate from your time.</div>
      <AgentsPeriod title="Today" period={agents.today} />
      <AgentsPeriod title="This week" period={week} />
      <div class="two-cols">
        <div class="home-box">
          <h2>Cost per model (this week)</h2>
          {models.length === 0 ? <div class="home-quiet">No usage recorded.</div> : null}
          {models.map((m) => (
            <div class="home-row"><span class="home-line">{m.model}</span>
              <span style="margin-left:auto" class="tabular">{m.priced ? costText(m.cost_usd) : "unknown"}</span></div>
          ))}
        </div>
        <div class="home-box">
          <h2>Top sessions (this week)</h2>
          {sessions.length === 0 ? <div class="home-quiet">None.</div> : null}
          {sessions.map((s) => (
            <div class="home-row">
              <span class="home-line">{s.project} <span class="home-quiet">{s.source} {s.session}</span></span>
              <span style="margin-left:auto" class="tabular">{[hoursText(s.agent_ms), costText(s.cost_usd)].join(" / ")}</span>
            </div>
          ))}
        </div>
      </div>
      <p class="home-quiet">{agentsFootnote(week)}</p>
    </div>
  );
}

export function FocusTab() {
  const [focus, setFocus] = useState(null);
  const [signedIn, setSignedIn] = useState(false);
  const [tasks, setTasks] = useState([]);
  const [projects, setProjects] = useState([]);
  const [minutes, setMinutes] = useState("25");
  const [choice, setChoice] = useState("");
  const [busy, setBusy] = useState(false);
  const [now, setNow] = useState(Date.now());
  const loadFocus = () => commands.focusStatus(true).then(setFocus, ignore);
  useEffect(() => {
    commands.authStatus().then((auth) => {
      const yes = !!(auth && auth.signed_in);
      setSignedIn(yes);
      if (!yes) return;
      commands.focusTasks().then((v) => setTasks(list(v)), ignore);
      commands.listProjects(true).then((v) => setProjects(list(v)), ignore);
    }, ignore);
    commands.timeStatus().then((status) => {
      const first = focusPrefill(status);
      setMinutes(String(first.minutes));
      setChoice(first.choice);
    }, ignore);
    loadFocus();
  }, []);
  useEvent("time-changed", loadFocus);
  const active = !!(focus && focus.active);
  useEffect(() => {
    if (!active) return undefined;
    const clock = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(clock);
  }, [active]);
  if (!focus) return <div data-view="focus" />;
  const call = (promise) => {
    setBusy(true);
    promise.then((reply) => { setBusy(false); setFocus(reply); }, () => setBusy(false));
  };
  const start = () => {
    const planned = checkedMinutes(minutes);
    setMinutes(String(planned));
    const { taskId, projectId } = focusChoice(choice);
    call(commands.focusStart(taskId, projectId, planned));
  };
  return (
    <div class="home-stack" data-view="focus">
      <div class="home-row"><h1 class="home-title">Focus</h1><kbd style="margin-left:auto">Ctrl+Alt+F</kbd></div>
      {focus.message ? <div class="home-box wait">{focus.message}</div> : null}
      {active ? (
        <div class="home-card lavender">
          <span class="pill">{focusPill(focus)}</span>
          <div class="home-timer tabular">{focusClock(focus, now)}</div>
          <div class="home-quiet">{focusPlannedLine(focus)}</div>
          <div class="home-row">
            <button class="pill" disabled={busy} onClick={() => call(commands.focusComplete(false))}>Complete</button>
            {canCompleteTask(focus) ? (
              <button class="pill" disabled={busy} onClick={() => call(commands.focusComplete(true))}>Complete and mark task done</button>
            ) : null}
            <button class="pill" disabled={busy} onClick={() => call(commands.focusAbandon())}>Abandon</button>
          </div>
          <div class="home-quiet">If you drift to social or entertainment, you get a notification after 30 s. Nothing is blocked.</div>
        </div>
      ) : (
        <div class="home-card lavender">
          <div class="home-timer tabular">{previewMinutes(checkedMinutes(minutes))}</div>
          <label class="home-stack">What are you working on?
            <select value={choice} onChange={(e) => setChoice(e.target.value)}>
              <option value="">Nothing specific</option>
              {tasks.length ? <optgroup label="Tasks">{tasks.map((tk) => <option value={"t:" + tk.id}>{tk.title}</option>)}</optgroup> : null}
              {projects.length ? <optgroup label="Projects">{projects.map((p) => <option value={"p:" + p.id}>{p.name}</option>)}</optgroup> : null}
            </select>
          </label>
          <label class="home-stack">Planned minutes (5 to 180)
            <input type="number" min="5" max="180" value={minutes} onInput={(e) => setMinutes(e.target.value)}
              onBlur={() => setMinutes(String(checkedMinutes(minutes)))} />
          </label>
          <button class="pill accent" disabled={busy} onClick={start}>Start focus</button>
          {signedIn ? null : <div class="home-quiet">Signed out: focus works on this computer only and is not sent to Corvessa.</div>}
        </div>
      )}
    </div>
  );
}

function Check({ checked, onChange, children }) {
  return (
    <label class="home-row">
      <input type="checkbox" checked={!!checked} onChange={(e) => onChange(e.target.checked)} />
      <span>{children}</span>
    </label>
  );
}

export function TrackingTab() {
  const [status, setStatus] = useState(null);
  const [permissions, setPermissions] = useState(null);
  const [sync, setSync] = useState(null);
  const [locals, setLocals] = useState([]);
  const [projects, setProjects] = useState([]);
  const [failed, setFailed] = useState(null);
  const loadStatus = () => commands.timeStatus().then(setStatus, ignore);
  const loadSync = () => commands.timeSyncStatus().then(setSync, ignore);
  const loadLocals = () => commands.timeLocalProjects().then((v) => setLocals(list(v)), ignore);
  const loadPermissions = () => commands.timePermissions().then(setPermissions, ignore);
  useEffect(() => {
    loadStatus();
    commands.authStatus().then((auth) => {
      if (auth && auth.signed_in) commands.listProjects(true).then((v) => setProjects(list(v)), ignore);
    }, ignore);
    loadSync();
    loadLocals();
  }, []);
  usePoll(loadPermissions, 10000);
  useEvent("time-changed", () => { loadStatus(); loadSync(); loadLocals(); });
  if (!status) return <div data-view="tracking" />;
  if (status.supported === false) return <div class="home-box dark-box" data-view="tracking">{kNotSupported}</div>;
  const set = (promise, after) =>
    answeredChange(promise, { show: setStatus, fail: setFailed, load: commands.timeStatus }).then((taken) => {
      if (taken && after) after();
    });
  const settings = status.settings || {};
  const accessibility = !!(permissions && permissions.accessibility);
  return (
    <div class="home-stack" data-view="tracking">
      <h1 class="home-title">Time tracking</h1>
      {failed ? <div class="home-box bad">{failed}</div> : null}
      <div class="two-cols flow">
        <div class="home-box home-stack">
          <Check checked={settings.enabled} onChange={(on) => set(commands.timeSetEnabled(on))}>Track my time on this computer</Check>
          <div class="home-quiet">Off by default. Everything stays on this computer unless you turn on sending daily totals below.</div>
          {status.error ? <div class="tone-bad">{status.error}</div> : null}
          {settings.enabled ? (
            <div class="home-stack">
              <div>{trackingLine(status)}</div>
              <div class="home-row wrap">
                {status.paused
                  ? <button class="pill" onClick={() => set(commands.timeResume())}>Resume</button>
                  : pauseChoices.map((c) => <button class="pill" onClick={() => set(commands.timePause(c))}>{pauseText(c)}</button>)}
              </div>
            </div>
          ) : null}
        </div>
        <div class="home-box home-stack">
          <h2>Permissions</h2>
          <div>Accessibility (window titles): <b>{accessibility ? "Allowed" : "Not allowed"}</b></div>
          {permissions && !accessibility ? (
            <div class="home-row">
              <button class="pill" onClick={() => commands.timeGrantAccessibility().then(loadPermissions, ignore)}>Grant Accessibility</button>
              <button class="pill quiet" onClick={() => commands.timeOpenSettings("accessibility").catch(ignore)}>Open settings</button>
            </div>
          ) : null}
          <div class="home-quiet">Without it, apps are still tracked, just without window titles.</div>
          <h3>Browser sites</h3>
          <div class="home-quiet">Reads only the website name of the active tab, never the page or title. Off per browser until you turn it on.</div>
          {installedBrowsers(permissions).map((b) => {
            const action = browserAction(b);
            const remedy = launcherRemedy(b);
            return (
              <div class="home-stack">
                <Check checked={b.enabled} onChange={(on) => set(commands.timeSetBrowser(b.bundle, on), loadPermissions)}>
                  {b.name} <span class="home-quiet">· {grantLabel(b.grant)}</span>
                </Check>
                {action ? (
                  <button class="pill" onClick={() => (action.kind === "settings"
                    ? commands.timeOpenSettings("automation").catch(ignore)
                    : commands.timeAskBrowser(b.bundle).then(loadPermissions, ignore))}>{action.text}</button>
                ) : null}
                {remedy ? <div class="home-box wait">{remedy}</div> : null}
                {b.bundle === "com.apple.Safari" && b.enabled ? (
                  <div class="home-box wait">Safari cannot tell private windows apart, so private browsing may be recorded as a site name.</div>
                ) : null}
              </div>
            );
          })}
        </div>
        <div class="home-box home-stack">
          <h2>Projects</h2>
          <Check checked={settings.documents_consent} onChange={(on) => set(commands.timeSetDocumentsConsent(on))}>
            Look for code projects in ~/Documents too
          </Check>
          <div class="home-quiet">~/Projects is always scanned (folder names only).</div>
        </div>
        <div class="home-box home-stack">
          <Check checked={settings.support_presence} onChange={(on) => set(commands.timeSetSupportPresence(on))}>
            Share working status with live support
          </Check>
          <div class="home-quiet">Sends only the word 'working' once a minute while you are active, so the call button in your website chat shows only when you are at your computer. Nothing else is sent. Off by default.</div>
        </div>
        <div class="home-box home-stack">
          <Check checked={settings.sync_enabled} onChange={(on) => set(commands.timeSetSync(on), () => { loadSync(); loadLocals(); })}>
            Send daily totals to Corvessa
          </Check>
          <div class="home-quiet">Sends daily totals only: minutes per category, per app name and per project you map below, plus coding-agent minutes and API-equivalent cost per project. Never window titles, sites, URLs, file paths or repo names. Off by default.</div>
          {settings.sync_enabled && sync ? (
            <div class="home-stack">
              <div>{syncLine(sync)}</div>
              <button class="pill" onClick={() => commands.timeSyncNow().then(setSync, ignore)}>Send now</button>
              <h3>Project mapping (last 30 days)</h3>
              {locals.length === 0 ? <div class="home-quiet">No projects seen yet.</div> : null}
              {locals.map((p) => (
                <div class="home-row">
                  <span class="home-line">{p.name} <span class="home-quiet">{localProjectMinutes(p)}</span></span>
                  <select style="margin-left:auto" value={p.mapped_to || ""} onChange={(e) => commands
                    .timeSetProjectMap(p.key, mappedProject(e.target.value))
                    .then(() => { loadSync(); loadLocals(); }, ignore)}>
                    <option value="">Don't send</option>
                    {projects.map((sp) => <option value={sp.id}>{sp.name}</option>)}
                  </select>
                </div>
              ))}
            </div>
          ) : null}
        </div>
      </div>
    </div>
  );
}
