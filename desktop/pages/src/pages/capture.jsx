// The Quick capture window: one line read natively as a task, note, contact or link, a live
// preview of how it reads, and Enter to save (to the service, or the upload queue).
import { mount, useState, useEffect, useRef, commands, captureKinds, useEvent } from "../shared/index.js";
import {
  stripKindPrefix, stepKind, effectiveKind, placeholderFor, savedMessage, failedMessage, capitalised,
} from "./capture_text.js";

const kCloseAfter = 900;

function Preview({ preview, signedIn }) {
  if (!preview) return signedIn ? null : <SignedOutLine />;
  const named = preview.project != null;
  const project = preview.effective_project;
  const details = [];
  if (project) details.push(<span>Project: {project.name}{named ? "" : " (default)"}</span>);
  if (preview.due) details.push(<span>Due: {preview.due}</span>);
  for (const tag of preview.tags || []) details.push(<span>#{tag}</span>);
  return (
    <div class="capture-preview">
      <div class="capture-title">{preview.text}</div>
      {details.length ? <div class="capture-details">{details}</div> : null}
      {(preview.warnings || []).map((w) => <div class="tone-wait">{w}</div>)}
      {preview.error ? <div class="tone-bad">{preview.error}</div> : null}
      {signedIn ? null : <SignedOutLine />}
    </div>
  );
}

function SignedOutLine() {
  return <div class="tone-wait">Not signed in: it will be saved here and sent after you sign in.</div>;
}

function Page() {
  const [text, setText] = useState("");
  const [selected, setSelected] = useState("task");
  const [preview, setPreview] = useState(null);
  const [message, setMessage] = useState(null);
  const [busy, setBusy] = useState(false);
  const [signedIn, setSignedIn] = useState(true);
  const [projectsReady, setProjectsReady] = useState(false);
  const failedId = useRef(null);
  const request = useRef(0);
  const field = useRef(null);
  const kind = effectiveKind(preview, selected);

  useEffect(() => {
    field.current && field.current.focus();
    commands.authStatus().then((s) => setSignedIn(!!(s && s.signed_in)), () => {});
    commands.listProjects(true).then(() => setProjectsReady(true), () => {});
  }, []);
  useEvent("auth-changed", (status) => setSignedIn(!!(status && status.signed_in)));

  // Only the answer to the latest request is kept.
  useEffect(() => {
    if (!projectsReady && text === "") { setPreview(null); return; }
    const mine = ++request.current;
    commands.parseCapture(text, selected).then((p) => { if (mine === request.current) setPreview(p); }, () => {});
  }, [text, selected, projectsReady]);

  const choose = (next) => {
    setText((t) => stripKindPrefix(t));
    setSelected(next);
    setMessage(null);
    field.current && field.current.focus();
  };

  const save = async () => {
    if (busy || text.trim() === "") return;
    setBusy(true);
    const previous = failedId.current;
    if (previous) {
      failedId.current = null;
      await commands.queueDiscard(previous).catch(() => {});
    }
    try {
      const result = await commands.capture(text, selected);
      if (result.status === "failed") {
        failedId.current = result.id;
        setMessage(["bad", failedMessage(result)]);
        setBusy(false);
        return;
      }
      setMessage(savedMessage(kind, result));
      setTimeout(() => commands.closeCapture().catch(() => {}), kCloseAfter);
    } catch (error) {
      setMessage(["bad", String(error)]);
      setBusy(false);
    }
  };

  const onKeyDown = (e) => {
    if (e.key === "Escape") {
      e.preventDefault();
      commands.closeCapture().catch(() => {});
    } else if (e.key === "Tab") {
      e.preventDefault();
      choose(stepKind(kind, e.shiftKey ? -1 : 1));
    } else if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      save();
    }
  };

  return (
    <main class="capture system" data-page="capture">
      <input
        ref={field}
        class="capture-field"
        type="text"
        value={text}
        disabled={busy}
        placeholder={placeholderFor(kind)}
        spellcheck={false}
        onInput={(e) => { setText(e.currentTarget.value); setMessage(null); }}
        onKeyDown={onKeyDown}
      />
      <div class="capture-kinds">
        {captureKinds.map((k) => (
          <button type="button" tabIndex={-1} class={k === kind ? "capture-kind on" : "capture-kind"}
            data-kind={k} onClick={() => choose(k)}>
            {capitalised(k)}
          </button>
        ))}
        <span class="capture-hint-right">Tab switches</span>
      </div>
      <div class="capture-body">
        {message ? <div class={`tone-${message[0]}`} data-message>{message[1]}</div>
          : <Preview preview={preview} signedIn={signedIn} />}
      </div>
      <div class="capture-hint">Enter saves · Esc closes · @project #tag !today !fri</div>
    </main>
  );
}

mount(Page);
