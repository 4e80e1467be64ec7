// The tray page's Voice tab: the note recorder, the transcript's review, speech models and dictation.
import { useState, useEffect, useRef, commands, useEvent, usePoll } from "../shared/index.js";
import { durationText } from "../shared/formats.js";
import {
  whisperLanguages, isNewDraft, draftMark, transcriptHeading, levelShare, modelLine, modelButton, downloadLine,
  chosenModel, changeVoiceSettings, saveArguments, saveMessage, saveClears, maxMinutes,
} from "./voice_text.js";

const ignore = () => {};
const kParakeetLicence = "https://creativecommons.org/licenses/by/4.0/";
const kParakeetCard = "https://huggingface.co/nvidia/parakeet-tdt-0.6b-v3";

function Recorder({ status, onError }) {
  if (status.phase === "transcribing") return <div class="home-box">Transcribing on this computer…</div>;
  if (status.phase === "recording") {
    const note = status.mode !== "dictation";
    return (
      <div class="home-box home-stack">
        <div class="home-row">
          <span class="indicator-dot" />
          <span>{note ? "Recording" : "Dictating"}</span>
          <span class="tabular">{durationText(status.seconds)}</span>
          <span class="home-quiet">/ {durationText(status.max_seconds)}</span>
        </div>
        <div class="bar"><div class="bar-fill red" style={`width:${levelShare(status.level)}%`} /></div>
        {note ? (
          <div class="home-stack">
            <div class="home-quiet">Saved on this computer as you speak. Up to {maxMinutes(status.max_seconds)} minutes.</div>
            <div class="home-row">
              <button class="pill accent" onClick={() => commands.voiceToggleNote().catch(onError)}>Stop and transcribe</button>
              <button class="pill" onClick={() => commands.voiceCancel().catch(ignore)}>Cancel</button>
            </div>
          </div>
        ) : null}
      </div>
    );
  }
  const model = chosenModel(status);
  return (
    <div class="home-stack">
      <button class="pill accent home-wide" onClick={() => commands.voiceToggleNote().catch(onError)}>Record a voice note</button>
      {!model || !model.installed ? (
        <div class="home-quiet">No speech model is downloaded: the note is saved with its audio and no text. Download a model below to get the text here.</div>
      ) : null}
    </div>
  );
}

function Models({ status, setSettings }) {
  const settings = status.settings || {};
  const model = chosenModel(status);
  return (
    <div class="home-box home-stack" data-box="models">
      <h2>Speech models</h2>
      <div class="home-quiet">Downloaded once, kept on this computer.</div>
      {(status.models || []).map((m) => {
        const button = modelButton(m, status);
        const act = () => {
          if (button.command === "delete") commands.voiceModelDelete(m.id).catch(ignore);
          else if (button.command === "cancel") commands.voiceModelCancel().catch(ignore);
          else commands.voiceModelDownload(m.id).catch(ignore);
        };
        const downloading = status.downloading && status.downloading.model === m.id ? status.downloading : null;
        return (
          <div class="home-stack model-row">
            <div class="home-row">
              <label class="home-row">
                <input type="radio" name="voice-model" checked={settings.model === m.id} disabled={!m.installed}
                  onChange={() => setSettings("model", m.id)} />
                <span class="home-stack tight">
                  <span>{m.label}</span>
                  <span class="home-quiet">{modelLine(m)}</span>
                </span>
              </label>
              <button class="pill" style="margin-left:auto" disabled={button.disabled} onClick={act}>{button.text}</button>
            </div>
            {downloading ? (
              <div class="home-stack tight">
                <div class="bar"><div class="bar-fill emerald" style={`width:${Math.min(100, (downloading.done / Math.max(1, downloading.total)) * 100)}%`} /></div>
                <span class="home-quiet">{downloadLine(downloading)}</span>
              </div>
            ) : null}
          </div>
        );
      })}
      {model && model.engine === "whisper" ? (
        <label class="home-row">Language
          <select value={settings.language} onChange={(e) => setSettings("language", e.target.value)}>
            {whisperLanguages.map(([value, label]) => <option value={value}>{label}</option>)}
          </select>
        </label>
      ) : (
        <div class="home-quiet">Parakeet detects the language by itself (25 European languages, French and English included).</div>
      )}
      <div class="home-quiet">A model is loaded only while transcribing, then released. Nothing runs between recordings.</div>
    </div>
  );
}

function Dictation({ status, setSettings: set }) {
  const settings = status.settings || {};
  return (
    <div class="home-box home-stack">
      <h2>Push-to-talk dictation</h2>
      <label class="home-row">
        <input type="checkbox" checked={!!settings.dictation} onChange={(e) => set("dictation", e.target.checked)} />
        <span>Hold <kbd>{status.dictation_hotkey}</kbd>, speak, release: the text is typed where your cursor is</span>
      </label>
      {settings.dictation && status.dictation_hotkey_ok === false ? <div class="tone-bad">That shortcut is taken by another app.</div> : null}
      {settings.dictation ? (
        <div class="home-stack">
          <label class="home-row">
            <input type="checkbox" checked={!!settings.dictation_paste} onChange={(e) => set("dictation_paste", e.target.checked)} />
            <span>Paste instead of typing (restores your clipboard text)</span>
          </label>
          {status.accessibility === false ? (
            <div class="tone-wait">Typing into other apps needs the Accessibility permission.{" "}
              <button class="link" onClick={() => commands.timeGrantAccessibility().catch(ignore)}>Grant Accessibility</button></div>
          ) : null}
          <div class="home-quiet">Up to 60 seconds per hold. Nothing is saved: the text goes to the app you are in.</div>
        </div>
      ) : null}
    </div>
  );
}

export function VoiceTab() {
  const [status, setStatus] = useState(null);
  const [projects, setProjects] = useState([]);
  const [form, setForm] = useState({ text: "", title: "", projectId: "", language: "", public: false });
  const [localError, setLocalError] = useState(null);
  const [message, setMessage] = useState(null);
  const [saving, setSaving] = useState(false);
  const seen = useRef(null);
  const take = (next) => {
    if (!next) return;
    const draft = next.draft;
    if (isNewDraft(draft, seen.current)) {
      seen.current = draftMark(draft);
      setForm((f) => ({ ...f, text: draft.text || "", language: draft.language || "", title: "",
        projectId: next.project_hint || f.projectId }));
      setMessage(null);
    }
    setStatus(next);
  };
  const load = () => commands.voiceStatus().then(take, ignore);
  useEffect(() => {
    load();
    commands.listProjects(false).then((v) => setProjects(Array.isArray(v) ? v : []), ignore);
    commands.getSettings().then((s) => {
      if (s && s.default_project_id) setForm((f) => (f.projectId ? f : { ...f, projectId: s.default_project_id }));
    }, ignore);
  }, []);
  useEvent("voice-changed", load);
  usePoll(load, 200, !!(status && status.phase === "recording"));
  // Until the models' digests are known.
  usePoll(load, 1000, !!(status && Array.isArray(status.models) && status.models.some((m) => m.checking)));
  if (!status) return <div data-view="voice" />;
  const error = localError || status.error;
  const onError = (e) => setLocalError(typeof e === "string" && e ? e : "This did not work. Try again.");
  const setSettings = (key, value) => changeVoiceSettings(status.settings || {}, key, value,
    { save: commands.voiceSetSettings, fail: onError, reload: load });
  const save = () => {
    setSaving(true);
    const a = saveArguments(form);
    commands.voiceSave(a.text, a.title, a.projectId, a.language, a.scope).then(
      (reply) => {
        setSaving(false);
        setMessage(saveMessage(reply));
        if (saveClears(reply)) setForm((f) => ({ ...f, text: "", title: "" }));
      },
      (e) => { setSaving(false); setMessage(saveMessage(null, e)); });
  };
  const field = (key) => (e) => setForm({ ...form, [key]: e.target.type === "checkbox" ? e.target.checked : e.target.value });
  return (
    <div class="home-stack" data-view="voice">
      <div class="home-row">
        <h1 class="home-title">Voice</h1>
        <span style="margin-left:auto">{status.note_hotkey_ok === false ? "hotkey unavailable" : <kbd>{status.note_hotkey}</kbd>}</span>
      </div>
      {error ? (
        <div class="home-box bad home-row"><span>{error}</span>
          <button class="pill" style="margin-left:auto" onClick={() => { setLocalError(null); commands.voiceClearError().catch(ignore); }}>Dismiss</button></div>
      ) : null}
      <Recorder status={status} onError={onError} />
      {status.draft ? (
        <div class="home-box home-stack">
          <div class="home-quiet">{transcriptHeading(status.draft)}</div>
          <textarea class="selectable" value={form.text} onInput={field("text")} />
          <input placeholder="Title (optional)" value={form.title} onInput={field("title")} />
          <select value={form.projectId} onChange={field("projectId")}>
            <option value="">No project</option>
            {projects.map((p) => <option value={p.id}>{p.name}</option>)}
          </select>
          <label class="home-row">Language <input placeholder="auto" value={form.language} onInput={field("language")} /></label>
          <label class="home-row"><input type="checkbox" checked={form.public} onChange={field("public")} /> Public</label>
          <div class="home-row">
            <button class="pill accent" disabled={saving || !form.text.trim()} onClick={save}>Save to Corvessa</button>
            <button class="pill quiet" onClick={() => commands.voiceDiscard().catch(ignore)}>Discard</button>
          </div>
        </div>
      ) : null}
      {message ? <div class={"tone-" + message.tone}>{message.text}</div> : null}
      <div class="two-cols">
        <Models status={status} setSettings={setSettings} />
        <Dictation status={status} setSettings={setSettings} />
      </div>
      <details>
        <summary>About the voice models</summary>
        <p><b>Parakeet TDT 0.6B v3</b> by NVIDIA, licensed CC-BY-4.0 ({kParakeetLicence}). int8 ONNX export by the sherpa-onnx project (k2-fsa), run with sherpa-onnx (Apache-2.0). Model card: {kParakeetCard}.</p>
        <p>Languages: {(status.parakeet_languages || []).join(", ")}.</p>
        <p><b>Whisper</b> by OpenAI (weights MIT per the openai/whisper repository; the Hugging Face cards of base and small list Apache-2.0), run with whisper.cpp (MIT).</p>
        <p>Audio never leaves this computer. Only the text you choose to save is sent to Corvessa.</p>
      </details>
    </div>
  );
}
