// The deploy-command window: per project folder the program, its arguments, secret variables
// and protected folders, plus the engine's GitHub sign-in for pushes.
import { mount, useState, useEffect, useRef, invoke, useEvent } from "../shared/index.js";
import {
  formFromFolder, folderKey, saveArguments, initialAnswers, answersStarted, answersCallFailed, answersTimedOut,
  answersEvent, kAnswerWaitMs, kGithubDevicePage,
} from "./deploy_text.js";

const ignore = () => {};

function FolderBox({ folder, answers, onSave, onRemove }) {
  const [form, setForm] = useState(() => formFromFolder(folder));
  const seen = useRef(folderKey(folder));
  useEffect(() => {
    const key = folderKey(folder);
    if (key === seen.current) return;
    seen.current = key;
    if (!form.edited) setForm(formFromFolder(folder));
  }, [folder]);
  const edit = (change) => setForm({ ...form, ...change, edited: true });
  const busy = answers.busy !== null;
  const note = answers.notes[folder.id];
  const offered = folder.env !== null && folder.env !== undefined;
  const setVar = (i, change) => edit({ vars: form.vars.map((v, j) => (j === i ? { ...v, ...change } : v)) });
  const pick = () => invoke("deploy_command_pick_program", {}).then((path) => {
    if (typeof path === "string") edit({ program: path });
  }, ignore);
  return (
    <div class="deploy-card" data-folder={folder.id}>
      <div class="deploy-head">
        <span>{folder.name || "Project folder"}</span>
        <span class={"right " + (folder.command ? "tone-ok" : "deploy-hint")}>{folder.command ? "Command saved" : "No command"}</span>
      </div>
      <div class="deploy-path deploy-mono" title={folder.path}>{folder.path}</div>
      <label>Program (full path)</label>
      <div class="deploy-row">
        <input class="deploy-mono" style="flex:1" placeholder="/usr/local/bin/my-deploy" value={form.program}
          onInput={(e) => edit({ program: e.target.value })} />
        <button class="btn" onClick={pick}>Choose…</button>
      </div>
      <label>Arguments, one per line</label>
      <textarea class="deploy-mono" placeholder={"production\n--yes"} value={form.args} onInput={(e) => edit({ args: e.target.value })} />
      <div class="deploy-hint">Each line is passed as one argument, exactly as written. No shell reads it: no quotes, no ~, no $VARIABLE.</div>
      {offered && !form.extra ? (
        <button class="deploy-link" onClick={() => setForm({ ...form, extra: true })}>More: variables and protected folders</button>
      ) : null}
      {offered && form.extra ? (
        <div class="deploy-card" style="box-shadow:none;padding:0">
          <label>Variables for the program (for example a deploy token)</label>
          <div class="deploy-hint">Values stay on this computer and are never shown again, here or to an assistant. Leave a saved value empty to keep it.</div>
          {form.vars.map((v, i) => (
            <div class="deploy-row">
              <input class="deploy-mono" placeholder="NAME" value={v.name} disabled={v.saved} onInput={(e) => setVar(i, { name: e.target.value })} />
              <input type="password" placeholder={v.saved ? "saved (type to replace)" : "value"} value={v.value}
                onInput={(e) => setVar(i, { value: e.target.value })} />
              <button class="btn" aria-label={"Remove " + (v.name || "variable")}
                onClick={() => edit({ vars: form.vars.filter((_, j) => j !== i) })}>Remove</button>
            </div>
          ))}
          <button class="deploy-link" onClick={() => edit({ vars: [...form.vars, { name: "", value: "", saved: false }] })}>Add a variable</button>
          <label>Other folders the program uses, one full path per line</label>
          <textarea class="deploy-mono" placeholder="/Users/you/deploy-tools/config" value={form.protect}
            onInput={(e) => edit({ protect: e.target.value })} />
          <div class="deploy-hint">Assistants can no longer change anything in these folders. The folder of the program is protected already.</div>
        </div>
      ) : null}
      <div class="deploy-row">
        <button class="btn" disabled={busy || !form.program.trim()}
          onClick={() => { setForm({ ...form, edited: false }); onSave(saveArguments(folder, form)); }}>{busy ? "Saving…" : "Save"}</button>
        {folder.command ? <button class="btn" disabled={busy} onClick={() => onRemove(folder.id)}>Remove the command</button> : null}
        {note ? <span class={note.ok ? "tone-ok" : "tone-bad"}>{note.text}</span> : null}
      </div>
    </div>
  );
}

function GithubBox({ github, note }) {
  const act = (action) => invoke("deploy_command_github", { action }).catch(ignore);
  return (
    <div class="deploy-card">
      <div class="deploy-head">
        <span>GitHub sign-in</span>
        {github.signed_in
          ? <span class="right tone-ok">Signed in as {github.user || "your account"}</span>
          : <span class="right deploy-hint">Not signed in</span>}
      </div>
      <div>Assistants push their work to your repository through this sign-in. It stays on this computer; no assistant ever sees it.</div>
      {github.code ? (
        <div class="deploy-card" style="background:#f0f9ff">
          <div>1. Open GitHub's page. 2. Enter this code there. This window notices by itself when you are done.</div>
          <div class="deploy-code">{github.code}</div>
          <div class="deploy-row">
            <button class="btn" onClick={() => invoke("deploy_command_github_page", {}).catch(ignore)}>Open {kGithubDevicePage.replace("https://", "")}</button>
            <button class="btn" onClick={() => act("cancel")}>Cancel</button>
          </div>
        </div>
      ) : (
        <div class="deploy-row">
          <button class="btn" onClick={() => act("start")}>{github.signed_in ? "Sign in again" : "Sign in to GitHub"}</button>
          {github.signed_in ? <button class="btn tone-bad" onClick={() => act("sign_out")}>Sign out</button> : null}
          {github.error || note ? <span class="tone-bad">{github.error || note}</span> : null}
        </div>
      )}
    </div>
  );
}

function Page() {
  const [list, setList] = useState(null);
  const [answers, setAnswers] = useState(initialAnswers);
  const load = () => invoke("deploy_command_list", {}).then(setList, () => setList({ ready: false, folders: [], github: null }));
  useEffect(() => { load(); }, []);
  useEvent("deploy-command-changed", load);
  useEvent("deploy-command-answer", (payload) => { setAnswers((s) => answersEvent(s, payload)); load(); });
  const send = (command, args) => {
    const id = args.folderId;
    const wait = answers.wait + 1;
    setAnswers((s) => answersStarted(s, id));
    invoke(command, args).catch((e) => setAnswers((s) => answersCallFailed(s, id, e)));
    setTimeout(() => setAnswers((s) => answersTimedOut(s, id, wait)), kAnswerWaitMs);
  };
  const ready = !!(list && list.ready);
  const folders = (list && list.folders) || [];
  return (
    <main class="light deploy" data-page="deploy">
      <h1>Deploy command of a project folder</h1>
      <p>When a project is set to "The assistant deploys" on Corvessa, its assistant may ask this computer to run the command below after it pushed its own work, and nothing else: it cannot change the command or add arguments. The command runs with your rights on this computer. It is saved on this computer only and never sent to Corvessa.</p>
      <p>Keep the program, and any script you name in an argument, in a folder of its own that is not a project folder, so an assistant cannot change it. Every full path in the command is checked. A shell command typed as one argument (sh -c "…") is not read by the app: whatever it names is yours to keep safe. The app gives the command its own cache folder (XDG_CACHE_HOME and DEPLOY_CACHE_DIR) and starts it there.</p>
      {list === null ? <p>Loading…</p> : null}
      {list !== null && !ready ? (
        <div class="deploy-amber">Agents are not running on this computer right now. Start them from the tray icon; this window fills in when they run.</div>
      ) : null}
      {list && list.github && list.github.available ? <GithubBox github={list.github} note={answers.github} /> : null}
      {ready && folders.length === 0 ? (
        <p>No project folder yet. Add one from the tray icon: "Add a project folder for Dev…". Then link it to the project on Corvessa.</p>
      ) : null}
      {ready ? folders.map((f) => (
        <FolderBox key={f.id} folder={f} answers={answers} onSave={(args) => send("deploy_command_save", args)}
          onRemove={(id) => send("deploy_command_remove", { folderId: id })} />
      )) : null}
    </main>
  );
}

mount(Page);
